/*
 * Opens libssl on the first call that needs it and keeps the outcome, failure included, for the
 * rest of the process, so a failed load is not tried again.
 */
#include "opensslload.h"

#include <dlfcn.h>

namespace tls::openssl {

namespace {

struct TLibrary {
    void *Handle = nullptr;
    std::string Error;
};

std::atomic<bool> IsLoaded{false};

const TLibrary &Library()
{
    // Initialisation of a local static runs once: threads arriving during the load wait here for
    // its result.
    static const TLibrary Loaded = [] {
        TLibrary Library;
        // Never closed: connections and pooled threads may use it until the
        // process ends.
        Library.Handle = dlopen(LINETALK_LIBSSL, RTLD_NOW | RTLD_LOCAL);
        if (!Library.Handle) {
            const char *Why = dlerror();
            Library.Error = std::string("cannot load " LINETALK_LIBSSL) + (Why ? std::string(": ") + Why : "");
        }
        IsLoaded.store(Library.Handle != nullptr, std::memory_order_release);
        return Library;
    }();
    return Loaded;
}

} // namespace

bool Load()
{
    return Library().Handle != nullptr;
}

bool Loaded()
{
    // Reads the flag because Library() would itself start the load.
    return IsLoaded.load(std::memory_order_acquire);
}

const std::string &LoadError()
{
    return Library().Error;
}

void *Symbol(const char *AName)
{
    // dlsym() also searches the handle's dependencies, so libcrypto's functions are found through
    // libssl.
    return dlsym(Library().Handle, AName);
}

} // namespace tls::openssl
