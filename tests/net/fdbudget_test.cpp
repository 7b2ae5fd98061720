// The descriptor reserve: the rule on its own, and the socket count it
// relies on.
#include "blocksocket.h"
#include "fdbudget.h"
#include "lookup.h"
#include "sockaddress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One row of the rule's table. Name becomes the suffix of the generated test's name, so it must be
// unique and hold only characters googletest accepts there.
struct TBudgetCase {
    const char *Name;
    long Limit;
    long InUse;
    long Reserve;
    bool MayOpen;
};

// The rows pin a strict comparison: a connection may open only while Limit - InUse is greater than
// Reserve. With 64 and 32, 31 in use leaves 33 and passes, 32 in use leaves exactly 32 and is
// refused.
const TBudgetCase BudgetCases[] = {
    {"PlentyFree", 1024, 100, 32, true},
    {"OneAboveTheReserve", 64, 31, 32, true},
    {"ExactlyTheReserveLeft", 64, 32, 32, false},
    {"InsideTheReserve", 64, 50, 32, false},
    {"AllTaken", 64, 64, 32, false},
    {"MoreInUseThanAllowed", 64, 80, 32, false},
    {"LimitBelowTheReserve", 16, 3, 32, false},
    {"NoReserve", 10, 9, 0, true},
    {"NoReserveNothingLeft", 10, 10, 0, false},
};

class Budget : public testing::TestWithParam<TBudgetCase> {};

TEST_P(Budget, ConnectionsNeverTakeTheReserve)
{
    const TBudgetCase &Case = GetParam();
    EXPECT_EQ(fdbudget::MayOpen(Case.Limit, Case.InUse, Case.Reserve), Case.MayOpen);
}

INSTANTIATE_TEST_SUITE_P(Table, Budget, testing::ValuesIn(BudgetCases),
                         [](const testing::TestParamInfo<TBudgetCase> &Info) { return Info.param.Name; });

TEST(Budget, TheReserveIsAtLeast32)
{
    EXPECT_GE(fdbudget::Reserve, 32);
}

TEST(OpenSockets, FollowWhatSocketObjectsHold)
{
    // The count is shared by all socket objects, so every check is relative to this starting
    // value.
    const long Before = TTCPBlockSocket::OpenSockets();
    {
        TTCPBlockSocket Listener;
        // Port "0" lets the system pick a free port; the client reads it back through
        // GetLocalSinPort().
        Listener.Bind("127.0.0.1", "0");
        EXPECT_EQ(TTCPBlockSocket::OpenSockets(), Before + 1);
        Listener.Listen();
        TTCPBlockSocket Client;
        Client.Connect("127.0.0.1", std::to_string(Listener.GetLocalSinPort()));
        EXPECT_EQ(TTCPBlockSocket::OpenSockets(), Before + 2);
        ASSERT_TRUE(Listener.CanRead(5000));
        TTCPBlockSocket Accepted;
        Accepted.SetSocket(Listener.Accept());
        EXPECT_EQ(TTCPBlockSocket::OpenSockets(), Before + 3);
        // Adopting "no socket" holds nothing.
        TTCPBlockSocket Nothing;
        Nothing.SetSocket(INVALID_SOCKET);
        EXPECT_EQ(TTCPBlockSocket::OpenSockets(), Before + 3);
        Client.CloseSocket();
        // Closing twice must lower the count once: from 3 to 2, not to 1.
        Client.CloseSocket();
        EXPECT_EQ(TTCPBlockSocket::OpenSockets(), Before + 2);
        // A failed lookup makes no socket.
        TTCPBlockSocket Unresolved;
        Unresolved.Connect("127.0.0.1", "Port");
        EXPECT_EQ(TTCPBlockSocket::OpenSockets(), Before + 2);
    }
    // Listener and Accepted were still open at the end of the block; their destructors must have
    // given back the last two.
    EXPECT_EQ(TTCPBlockSocket::OpenSockets(), Before);
}

// With the soft limit lowered to what is in use plus the reserve, no
// connection may open; with one more descriptor allowed, one may.
TEST(Budget, FollowsTheLimitInForce)
{
    rlimit Saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Saved), 0);
    fdbudget::TakeBaseline();
    const long InUse = fdbudget::CountOpen();
    rlimit Tight = Saved;
    // Say 10 are in use and the reserve is 32: a limit of 42 leaves exactly the reserve and is
    // refused, 43 leaves one more and is allowed.
    Tight.rlim_cur = static_cast<rlim_t>(InUse + fdbudget::Reserve);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Tight), 0);
    // The answers are only stored here and checked once the saved limit is back, because the limit
    // applies to the whole process.
    const bool AtTheReserve = fdbudget::MayOpenSocket();
    Tight.rlim_cur += 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Tight), 0);
    const bool OneAbove = fdbudget::MayOpenSocket();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Saved), 0);
    EXPECT_FALSE(AtTheReserve);
    EXPECT_TRUE(OneAbove);
}

// A lookup that holds its caller until the test lets it go.
std::mutex StallMutex;
std::condition_variable StallGate;
bool StallReleased = false;

netaddr::TAddress StallingResolve(const std::string &, const std::string &)
{
    std::unique_lock<std::mutex> Lock(StallMutex);
    // The predicate covers a release that came before the wait as well as spurious wakeups; the
    // timeout keeps a lookup from hanging if the release never comes.
    StallGate.wait_for(Lock, std::chrono::seconds(10), [] { return StallReleased; });
    netaddr::TAddress Failed;
    Failed.Error = 11002;
    return Failed;
}

// A lookup waiting on a name server holds a socket of its own: the
// lookups in flight count against the reserve like connections do.
TEST(Budget, LookupsInFlightCount)
{
    rlimit Saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Saved), 0);
    const TLookup::TResolveFunction Previous = TLookup::SetResolveFunction(&StallingResolve);
    StallReleased = false;
    fdbudget::TakeBaseline();
    rlimit Tight = Saved;
    // The room above the reserve is exactly what two lookups cost: free before they start, used up
    // while both are stalled, free again afterwards.
    Tight.rlim_cur = static_cast<rlim_t>(fdbudget::CountOpen() + fdbudget::Reserve + 2 * fdbudget::LookupCost);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Tight), 0);

    const bool BeforeLookups = fdbudget::MayOpenSocket();
    std::vector<std::shared_ptr<TLookup>> Lookups;
    for (int I = 0; I < 2; ++I)
        Lookups.push_back(TLookup::Start("nothere.test", "7", [](TLookup::TResult) {}));
    const long Running = TLookup::InFlight();
    const bool WhileLookingUp = fdbudget::MayOpenSocket();
    {
        // Setting the flag under the mutex keeps a resolver from missing the notification between
        // testing the flag and going to sleep.
        std::lock_guard<std::mutex> Lock(StallMutex);
        StallReleased = true;
    }
    StallGate.notify_all();
    // Lookups finish in their own time after the release, so this polls for up to about 5 seconds
    // before the budget is asked again.
    for (int I = 0; I < 500 && TLookup::InFlight() > 0; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool AfterLookups = fdbudget::MayOpenSocket();

    setrlimit(RLIMIT_NOFILE, &Saved);
    TLookup::SetResolveFunction(Previous);
    EXPECT_TRUE(BeforeLookups);
    EXPECT_EQ(Running, 2);
    EXPECT_FALSE(WhileLookingUp);
    EXPECT_EQ(TLookup::InFlight(), 0);
    EXPECT_TRUE(AfterLookups);
}

TEST(Budget, RaiseLimitReachesTheHardLimit)
{
    rlimit Saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Saved), 0);
    // The soft limit may not exceed the hard one, so 64 could not be set below under a smaller
    // hard limit.
    if (Saved.rlim_max == RLIM_INFINITY || Saved.rlim_max < 64)
        GTEST_SKIP() << "no finite hard limit to raise to";
    rlimit Low = Saved;
    // Only the soft limit is lowered: an unprivileged process could not raise the hard one again.
    Low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Low), 0);
    const long Raised = fdbudget::RaiseLimit();
    rlimit Now{};
    getrlimit(RLIMIT_NOFILE, &Now);
    setrlimit(RLIMIT_NOFILE, &Saved);
    EXPECT_EQ(Now.rlim_cur, Saved.rlim_max);
    EXPECT_EQ(Raised, static_cast<long>(Saved.rlim_max));
}

} // namespace
