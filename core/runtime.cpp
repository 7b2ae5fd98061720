/*
 * Hands out pseudo-random integers below a bound, and 0 for an empty range.
 */
#include "runtime.h"

#include <random>

int Random(int ARange)
{
    if (ARange <= 0)
        return 0;
    static std::mt19937 generator; // default seed on purpose
    return static_cast<int>(generator() % static_cast<unsigned>(ARange));
}
