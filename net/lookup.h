// Host and port lookups that never hold their caller. A name server that does
// not answer can take the resolver's whole timeout; a window waiting for it
// would freeze every other window, so each lookup runs netaddr::Resolve on a
// thread of its own and hands the result back through a callback. The
// caller may abandon a lookup it no longer wants at any time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace netaddr {
struct TAddress;
}

class TLookup {
public:
    // The address found, or the recorded resolver failure (Error != 0).
    using TResult = std::shared_ptr<const netaddr::TAddress>;
    using TDone = std::function<void(TResult)>;
    // What a lookup runs; netaddr::Resolve unless a test put a seam in.
    using TResolveFunction = netaddr::TAddress (*)(const std::string &Host, const std::string &Port);

    // Starts looking up Host and Port. ADone runs once, on the lookup's own
    // thread, unless Abandon() came first; if no thread can be started it
    // runs before Start returns, with a temporary resolver failure.
    static std::shared_ptr<TLookup> Start(const std::string &Host, const std::string &Port, TDone ADone);

    // Once this returns, ADone has either finished or never runs. The thread
    // itself ends whenever the resolver lets it; nobody waits for it.
    void Abandon();

    // Lookups whose threads still run, abandoned ones included: each may
    // hold a descriptor or two (its query's socket, the files it reads).
    static long InFlight();

    // Replaces the function every later lookup runs and returns the old one.
    static TResolveFunction SetResolveFunction(TResolveFunction AFunction);

    TLookup(const TLookup &) = delete;
    TLookup &operator=(const TLookup &) = delete;

private:
    explicit TLookup(TDone ADone) : FDone(std::move(ADone)) {}
    void Deliver(TResult AResult);

    std::mutex FMutex;
    TDone FDone;  // empty once delivered or abandoned
};
