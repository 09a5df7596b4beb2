#pragma once

// Peers for tests of what a sender does when the other side is not as it
// should be; loopback only.

#include "loopback.h"
#include "loopback_peers.h"
#include "sockets/file_descriptor.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

// A loopback port where connection attempts get no answer at all, as at a
// machine that is switched off: a listener whose one-place queue holds a
// connection nobody accepts, so the kernel drops every further SYN.
class SilentPeer {
public:
    SilentPeer() : listener_(loopback::Listen(0))
    {
        EXPECT_TRUE(listener_.socket.IsOpen()) << "listen: " << std::system_category().message(errno);
        filler_ = ConnectLoopback(listener_.port);
    }

    int Port() const { return listener_.port; }

private:
    loopback::Listener listener_;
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
