#pragma once

#include "loopback_peers.h"
#include "sockets/file_descriptor.h"

#include <string>
#include <vector>

// A plain listening socket on a free loopback port that records, for every
// connection it accepts, the bytes that arrived and whether the peer ended
// it. Pump() does the non-blocking work; tests call it from WaitUntil.
class TestReceiver {
public:
    struct Connection {
        FileDescriptor socket;
        std::string bytes;
        bool ended = false;  // the peer closed or reset it
    };

    TestReceiver();
    int Port() const { return listener_.port; }

    void Pump();
    std::vector<Connection>& Connections() { return connections_; }

    // Closes the listening socket: later connections are refused.
    void StopListening() { listener_.socket.Reset(); }

private:
    loopback::Listener listener_;
    std::vector<Connection> connections_;
};
