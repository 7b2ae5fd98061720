// How many file descriptors connections may still take. The windows need
// descriptors of their own at any moment (the X server's shared memory for a
// new window, a font file, a saved transcript, the system log, a name
// lookup), and a program that has none left for them hangs or dies in the
// middle of a paint. So connections never take the last Reserve of them.
#pragma once

namespace fdbudget {

// Room kept for the windows. Measured under X: a new window's first paint
// takes one descriptor for a moment (its shared memory), the first
// connection window two more (icon theme, cursor), Qt's paint threads one
// each (two on two cores, up to about sixteen on many cores and a tall
// screen), a saved transcript or a reconnect to the system log one. 32
// covers that and still leaves a small limit (64) room for a dozen or two
// connections.
inline constexpr long Reserve = 32;

// What a name lookup in flight may hold: its query's socket for as long as
// the resolver waits, and a file it reads.
inline constexpr long LookupCost = 2;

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

// Counts the descriptors the program holds apart from its sockets; later
// checks add the sockets the socket objects hold, which they count as they
// open and close them, and the lookups in flight. Taken on first use, and
// again whenever a check comes near the reserve.
void TakeBaseline();

// MayOpen() for this process. Far from the reserve it counts nothing one by
// one; near it, the windows' own use may have grown since the baseline (a
// paint thread, an icon cache), so it counts again before it says yes.
bool MayOpenSocket();

} // namespace fdbudget
