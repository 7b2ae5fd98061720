// One fuzz input run through TLineBuffer and through a plain reference model
// of its rules. Shared by the libFuzzer target and the corpus replay test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace linecheck {

// Interprets Data as a configuration byte followed by operations (appends
// of bytes taken from the input itself, takes, mode switches, clears) and
// aborts with a description on the first difference between the two.
// Also checks that, with lines taken after every append, the lines do not
// depend on how the bytes were cut into reads.
void Check(const std::uint8_t *Data, std::size_t Size);

} // namespace linecheck
