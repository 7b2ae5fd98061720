#pragma once

// A connection on 127.0.0.1 for the link tests: the test's end sends with
// blocking calls, the other end is driven by a TSocketLink from the event
// loop, as in a window, and what the link hands out is recorded with when.

#include "blocksocket.h"
#include "socketlink.h"

#include <QElapsedTimer>
#include <QObject>
#include <QtGlobal>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

struct TConnection {
    TTCPBlockSocket Listener;
    TTCPBlockSocket Peer;
    TTCPBlockSocket Side;
    std::unique_ptr<TSocketLink> Link;
    std::vector<TReceived> Items;
    // Milliseconds on Clock at which each of Items came.
    std::vector<qint64> ItemMs;
    // What Growing() showed of the line still arriving, in order.
    std::vector<std::string> Grown;
    bool Closed = false;
    QElapsedTimer Clock;

    bool Open()
    {
        Clock.start();
        Listener.BindAnyPort("127.0.0.1");
        Listener.Listen();
        if (Listener.LastError() != 0)
            return false;
        Peer.Connect("127.0.0.1", std::to_string(Listener.GetLocalSinPort()));
        const std::uint32_t accepted = Listener.Accept();
        if (Peer.LastError() != 0 || accepted == INVALID_SOCKET)
            return false;
        Side.SetSocket(accepted);
        Side.ConvertLineEnd = true;
        Link = std::make_unique<TSocketLink>(Side);
        QObject::connect(Link.get(), &TSocketLink::Received, Link.get(), [this](const std::vector<TReceived> &AItems) {
            Items.insert(Items.end(), AItems.begin(), AItems.end());
            ItemMs.insert(ItemMs.end(), AItems.size(), Clock.elapsed());
        });
        QObject::connect(Link.get(), &TSocketLink::Growing, Link.get(),
                         [this](const std::string &ABytes) { Grown.push_back(ABytes); });
        QObject::connect(Link.get(), &TSocketLink::PeerClosed, Link.get(), [this](bool) { Closed = true; });
        Link->Adopt();
        return Link->IsOpen();
    }

    bool Send(const std::string &AData)
    {
        Peer.SendString(AData);
        return Peer.LastError() == 0;
    }

    qsizetype Lines() const
    {
        return std::count_if(Items.begin(), Items.end(),
                             [](const TReceived &AItem) { return AItem.Kind == TReceived::TKind::Line; });
    }
};
