/*
 * Accepts and reads without blocking, so repeated Pump() calls add to what earlier ones recorded.
 */
#include "test_receiver.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

TestReceiver::TestReceiver() : listener_(loopback::Listen(64, SOCK_NONBLOCK))
{
    EXPECT_TRUE(listener_.socket.IsOpen()) << "listen: " << std::system_category().message(errno);
}

void TestReceiver::Pump()
{
    while (listener_.socket.IsOpen()) {
        // Accepted sockets don't inherit the listener's non-blocking mode; without the flag here,
        // recv below would hang on a quiet peer.
        int fd = ::accept4(listener_.socket.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        connections_.push_back({FileDescriptor(fd), {}, false});
    }
    for (auto& connection : connections_) {
        char buffer[4096];
        while (!connection.ended) {
            // With 5000 bytes waiting, this typically returns 4096, then 904, then fails with
            // EAGAIN, which leaves the connection open for the next Pump().
            ssize_t n = ::recv(connection.socket.Get(), buffer, sizeof buffer, 0);
            if (n > 0)
                connection.bytes.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                connection.ended = true;
            else
                break;
        }
    }
}
