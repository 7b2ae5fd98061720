#pragma once

#include "fdbudget.h"

#include <sys/resource.h>

// Lowers the soft limit on open descriptors to what is in use now plus the
// reserve, for as long as it lives: no connection may take one more.
class ReserveReached {
public:
    ReserveReached()
    {
        if (getrlimit(RLIMIT_NOFILE, &FSaved) != 0)
            return;
        fdbudget::TakeBaseline();
        rlimit tight = FSaved;
        tight.rlim_cur = static_cast<rlim_t>(fdbudget::CountOpen() + fdbudget::Reserve);
        FApplied = tight.rlim_cur <= FSaved.rlim_max && setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~ReserveReached()
    {
        if (FApplied)
            setrlimit(RLIMIT_NOFILE, &FSaved);
    }
    ReserveReached(const ReserveReached &) = delete;
    ReserveReached &operator=(const ReserveReached &) = delete;
    bool Applied() const { return FApplied; }

private:
    rlimit FSaved{};
    bool FApplied = false;
};
