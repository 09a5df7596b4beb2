#pragma once

#include "file_descriptor.h"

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
    int Port() const { return port_; }

    void Pump();
    std::vector<Connection>& Connections() { return connections_; }

    // Closes the listening socket: later connections are refused.
    void StopListening() { listener_.Reset(); }

private:
    FileDescriptor listener_;
    int port_ = 0;
    std::vector<Connection> connections_;
};
