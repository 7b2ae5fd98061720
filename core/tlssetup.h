// The shared client context of the system's certificate store, made off the
// GUI thread. Reading the store (about 140 certificates on Debian) takes some
// 50 ms with OpenSSL 3.0; made on first use, it would hold the window that
// first connected with TLS. The program starts it once its main window is
// up, and a connection that needs it before it is there starts it and waits
// for it without holding anybody.
#pragma once

#include <QObject>

#include <functional>

namespace tlssetup {

// Starts making tls::TTLSContext::SystemClient() on a worker thread; only
// the first call does anything. SSL_CERT_FILE and SSL_CERT_DIR count as they
// are at that moment.
void PrepareSystemClient();
// Whether it is made: tls::TTLSContext::SystemClient() then returns at once.
bool SystemClientReady();
// Runs ARun on AReceiver's thread once the context is made, on a later turn
// of its event loop (also when it is made already); never when AReceiver
// went first. Starts making it if nobody did.
void WhenSystemClientReady(QObject *AReceiver, std::function<void()> ARun);

} // namespace tlssetup
