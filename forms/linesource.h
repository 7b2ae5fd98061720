// What a line view shows, asked for line by line. The transcript and the log
// models implement it; the view keeps no copy of their lines beyond those in
// view.
#pragma once

#include "linelook.h"

class TLineSource {
public:
    virtual ~TLineSource() = default;
    virtual int LineCount() const = 0;
    // 0 <= ALine < LineCount(); text ('\n' = row break), tokens, role.
    virtual TLineLook Look(int ALine) const = 0;
};
