// OpenSSL loaded with dlopen() on first use; see opensslcalls.h.
#pragma once

#include <atomic>
#include <string>

namespace tls::openssl {

// Loads libssl (and with it libcrypto) once; false, with the loader's words
// in LoadError(), when it cannot be loaded.
bool Load();
// Whether it is loaded, without loading it.
bool Loaded();
const std::string &LoadError();
// A function of the loaded library. Only after Load() succeeded.
void *Symbol(const char *AName);

// One function of the library, looked up on its first call.
template <typename TFunction> class TSymbol {
public:
    constexpr explicit TSymbol(const char *AName) : FName(AName) {}

protected:
    TFunction Resolved() const
    {
        TFunction Function = FFunction.load(std::memory_order_acquire);
        if (!Function) {
            Function = reinterpret_cast<TFunction>(Symbol(FName));
            FFunction.store(Function, std::memory_order_release);
        }
        return Function;
    }

private:
    const char *FName;
    mutable std::atomic<TFunction> FFunction{nullptr};
};

// Called as the function it stands for.
template <typename TFunction> class TCall;

template <typename TResult, typename... TArgs>
class TCall<TResult (*)(TArgs...)> : public TSymbol<TResult (*)(TArgs...)> {
public:
    using TSymbol<TResult (*)(TArgs...)>::TSymbol;
    TResult operator()(TArgs... AArgs) const { return this->Resolved()(AArgs...); }
};

template <typename TResult, typename... TArgs>
class TCall<TResult (*)(TArgs..., ...)> : public TSymbol<TResult (*)(TArgs..., ...)> {
public:
    using TSymbol<TResult (*)(TArgs..., ...)>::TSymbol;
    template <typename... TMore> TResult operator()(TArgs... AArgs, TMore... AMore) const
    {
        return this->Resolved()(AArgs..., AMore...);
    }
};

} // namespace tls::openssl
