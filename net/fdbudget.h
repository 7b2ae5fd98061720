// How many file descriptors connections may still take. The windows need
// descriptors of their own at any moment (the X server's shared memory for a
// new window, a font file, a saved transcript, the system log, a name
// lookup), and a program that has none left for them hangs or dies in the
// middle of a paint. So connections never take the last Reserve of them.
#pragma once

namespace fdbudget {

// Room kept for the windows. Measured: a new window's first paint, a
// transcript saved to a file and a reconnect to the system log take a few
// descriptors at once; each name lookup in flight takes one or two for its
// query. 32 covers that several times over and still leaves a small limit
// (64) room for a dozen connections.
inline constexpr long Reserve = 32;

// The rule itself: with ALimit descriptors allowed and AInUse of them in
// use, may a connection take one more?
bool MayOpen(long ALimit, long AInUse, long AReserve = Reserve);

// Raises the soft limit on open descriptors to the hard limit and returns
// the soft limit in force afterwards. The program waits with poll(), never
// select(), so descriptor numbers past 1024 are fine.
long RaiseLimit();

// The soft limit in force now.
long Limit();

// Descriptors open right now, counted one by one: for the baseline only.
long CountOpen();

// Counts, once, the descriptors the program holds apart from its sockets;
// later checks add the sockets the socket objects hold, which they count
// as they open and close them. Taken on first use if nobody took it.
void TakeBaseline();

// MayOpen() for this process, cheaply: no descriptor is counted one by one.
bool MayOpenSocket();

} // namespace fdbudget
