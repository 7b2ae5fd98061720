#include "lookup.h"

#include "sockaddress.h"
#include "wsaerrors.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace {

// A plain function pointer, not a std::function: a lookup thread may still
// read it while the program exits, and a pointer has nothing to destroy.
std::atomic<TLookup::TResolveFunction> ResolveFunction{&netaddr::Resolve};

std::atomic<long> Running{0};

} // namespace

long TLookup::InFlight()
{
    return Running.load();
}

std::shared_ptr<TLookup> TLookup::Start(const std::string &Host, const std::string &Port, TDone ADone)
{
    std::shared_ptr<TLookup> Lookup(new TLookup(std::move(ADone)));
    const TResolveFunction Resolve = ResolveFunction.load();
    ++Running;
    try {
        std::thread([Lookup, Host, Port, Resolve] {
            auto Address = std::make_shared<const netaddr::TAddress>(Resolve(Host, Port));
            --Running;
            Lookup->Deliver(std::move(Address));
        }).detach();
    } catch (const std::system_error &) {
        --Running;
        // Out of threads: the same answer a resolver gives when it cannot
        // work right now, so the user can simply try again.
        netaddr::TAddress Failed;
        Failed.Error = wsa::TryAgain;
        Lookup->Deliver(std::make_shared<const netaddr::TAddress>(Failed));
    }
    return Lookup;
}

void TLookup::Deliver(TResult AResult)
{
    // The callback runs under the lock, so Abandon() cannot return while it
    // is still running: whatever it reaches is alive until it is done.
    std::lock_guard<std::mutex> Lock(FMutex);
    if (!FDone)
        return;
    TDone Done = std::move(FDone);
    FDone = nullptr;
    Done(std::move(AResult));
}

void TLookup::Abandon()
{
    std::lock_guard<std::mutex> Lock(FMutex);
    FDone = nullptr;
}

TLookup::TResolveFunction TLookup::SetResolveFunction(TResolveFunction AFunction)
{
    return ResolveFunction.exchange(AFunction ? AFunction : &netaddr::Resolve);
}
