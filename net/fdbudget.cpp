#include "fdbudget.h"

#include "blocksocket.h"
#include "lookup.h"

#include <atomic>

#include <dirent.h>
#include <sys/resource.h>

namespace fdbudget {

namespace {

std::atomic<long> Baseline{-1};

} // namespace

bool MayOpen(long ALimit, long AInUse, long AReserve)
{
    return ALimit - AInUse > AReserve;
}

long RaiseLimit()
{
    rlimit Current{};
    if (getrlimit(RLIMIT_NOFILE, &Current) != 0)
        return -1;
    if (Current.rlim_cur < Current.rlim_max) {
        rlimit Raised = Current;
        Raised.rlim_cur = Current.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &Raised) == 0)
            Current = Raised;
    }
    return Limit();
}

long Limit()
{
    rlimit Current{};
    if (getrlimit(RLIMIT_NOFILE, &Current) != 0 || Current.rlim_cur == RLIM_INFINITY)
        return 1L << 30;
    return static_cast<long>(Current.rlim_cur);
}

long CountOpen()
{
    DIR *Dir = opendir("/proc/self/fd");
    if (!Dir)
        return 0;
    long Count = 0;
    while (const dirent *Entry = readdir(Dir))
        Count += Entry->d_name[0] != '.' ? 1 : 0;
    closedir(Dir);
    // The listing's own descriptor was counted too.
    return Count - 1;
}

void TakeBaseline()
{
    // What lookups hold right now stays in the count as well as in their
    // own cost: counted twice rather than not at all.
    Baseline.store(CountOpen() - TTCPBlockSocket::OpenSockets());
}

bool MayOpenSocket()
{
    if (Baseline.load() < 0)
        TakeBaseline();
    const long Limit = fdbudget::Limit();
    const long Spent = TTCPBlockSocket::OpenSockets() + LookupCost * TLookup::InFlight();
    if (MayOpen(Limit, Baseline.load() + Spent, 2 * Reserve))
        return true;
    TakeBaseline();
    return MayOpen(Limit, Baseline.load() + Spent);
}

} // namespace fdbudget
