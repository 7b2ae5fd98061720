#pragma once

// The CA a TLS suite's certificates come from, and what trusts it: made in
// main(), before anything reads the system store, which from then on is
// this CA alone (SSL_CERT_FILE, SSL_CERT_DIR).

#include "tls.h"
#include "tlscerts.h"

#include <QByteArray>
#include <QtGlobal>

#include <memory>
#include <string>

struct TTestCA {
    TTestCA() : CA(tlscerts::MakeCA("LineTalk Test CA")), CAFile(Dir.Write("ca.pem", CA.CertificatePem))
    {
        qputenv("SSL_CERT_FILE", QByteArray::fromStdString(CAFile));
        qputenv("SSL_CERT_DIR", QByteArray::fromStdString(Dir.Path()));
    }
    tlscerts::TTempDir Dir;
    tlscerts::TIdentity CA;
    std::string CAFile;
};

// A server's side of TLS with AIdentity; none when it does not load.
inline std::shared_ptr<const tls::TTLSContext> ServerContext(const tlscerts::TIdentity &AIdentity)
{
    auto context = std::make_shared<tls::TTLSContext>();
    if (!context->SetupServerPem(AIdentity.CertificatePem, AIdentity.KeyPem))
        return {};
    return context;
}
