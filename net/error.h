#pragma once

#include <string>

// A code with its full text: what a call that does not block hands back
// (or a signal carries) instead of leaving it on the socket to be looked up.
struct TError {
    int Code = 0;
    std::string Desc;
    bool Failed() const { return Code != 0; }
};
