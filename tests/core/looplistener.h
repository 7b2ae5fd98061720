#pragma once

// A listener on 127.0.0.1 at a port the system chose, whose connections a
// test adopts while the event loop runs.

#include "blocksocket.h"

#include <QTest>

#include <cstdint>
#include <string>

class TLoopListener {
public:
    TLoopListener()
    {
        FSocket.BindAnyPort("127.0.0.1");
        FSocket.Listen();
    }
    std::string Port() const { return std::to_string(FSocket.GetLocalSinPort()); }
    // The next connection, the event loop running meanwhile.
    std::uint32_t Accept()
    {
        std::uint32_t handle = INVALID_SOCKET;
        (void)QTest::qWaitFor([&] {
            handle = FSocket.Accept();
            return handle != INVALID_SOCKET;
        }, 5000);
        return handle;
    }
    // No more listening: the port refuses from now on.
    void Close() { FSocket.CloseSocket(); }

private:
    TTCPBlockSocket FSocket;
};
