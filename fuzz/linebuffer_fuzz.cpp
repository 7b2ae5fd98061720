/*
 * Passes each libFuzzer input to Check, where a mismatch aborts the process.
 */
#include "linebuffer_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size)
{
    linecheck::Check(Data, Size);
    return 0;
}
