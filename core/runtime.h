#pragma once

// The few runtime services the windows lean on, kept in one place so the
// windows read like the event handlers they are.

// 0 .. ARange-1 from a generator that is never seeded: window placement
// offsets repeat from run to run, which keeps screenshots and tests stable.
int Random(int ARange);
