// Shared by the window benchmarks: what a flooding peer sends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

// ACount lines of 40 bytes (CR LF included): "flood line ", the line's
// number from AFirst in eight digits, and dots.
inline std::string FloodLines(int AFirst, int ACount)
{
    std::string wire;
    wire.reserve(static_cast<std::size_t>(ACount) * 40);
    for (int i = AFirst; i < AFirst + ACount; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "flood line %08d ", i);
        std::string line(text);
        line.resize(38, '.');
        wire += line + "\r\n";
    }
    return wire;
}

// AMegabytes of random bytes, the same in every run.
inline std::string RandomWire(std::size_t AMegabytes)
{
    std::string wire(AMegabytes * 1000 * 1000, '\0');
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= wire.size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(wire.data() + i, &value, 8);
    }
    return wire;
}
