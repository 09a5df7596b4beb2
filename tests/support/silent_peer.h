#pragma once

// Peers for tests of what a sender does when the other side is not as it
// should be; loopback only.

#include "file_descriptor.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// A loopback port where connection attempts get no answer at all, as at a
// machine that is switched off: a listener whose one-place queue holds a
// connection nobody accepts, so the kernel drops every further SYN.
class SilentPeer {
public:
    SilentPeer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_.Get(), 0), 0);
        socklen_t size = sizeof address;
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        filler_ = ConnectLoopback(port_);
    }

    int Port() const { return port_; }

private:
    FileDescriptor listener_;
    int port_ = 0;
    FileDescriptor filler_;
};

// Closes a connection without a word to its peer (no FIN, no reset), as a
// receiver that restarted has lost it: the socket goes into repair mode, in
// which closing it sends nothing. Needs CAP_NET_ADMIN; false without.
inline bool DropSilently(FileDescriptor& socket)
{
    int on = 1;
    if (::setsockopt(socket.Get(), IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) < 0) return false;
    socket.Reset();
    return true;
}
