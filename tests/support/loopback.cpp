/*
 * Adapts the shared loopback peers to GoogleTest: a failed connection or send becomes a test
 * failure, while the waits report a bool. Both wait loops measure against one steady-clock
 * deadline, so repeated wakeups do not stretch the timeout.
 */
#include "loopback.h"

#include "loopback_peers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <system_error>

FileDescriptor ConnectLoopback(int port)
{
    FileDescriptor socket = loopback::Connect(port);
    EXPECT_TRUE(socket.IsOpen()) << "connect to port " << port << ": " << std::system_category().message(errno);
    return socket;
}

int ConnectError(int port)
{
    FileDescriptor socket = loopback::Connect(port);
    // errno is still connect's own, because the shared helper restores it after closing the
    // socket.
    return socket.IsOpen() ? 0 : errno;
}

int LocalPort(const FileDescriptor& socket)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

void SendAll(const FileDescriptor& socket, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
        // the test program.
        ssize_t n = ::send(socket.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // A failed ASSERT leaves only this function; the caller carries on.
        ASSERT_GT(n, 0) << std::system_category().message(errno);
        sent += static_cast<std::size_t>(n);
    }
}

void ResetConnection(FileDescriptor& socket)
{
    // The linger option has to be set before the close, which is what sends the reset.
    loopback::ArmReset(socket);
    socket.Reset();
}

bool WaitForPeerClose(const FileDescriptor& socket, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char byte = 0;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{socket.Get(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::recv(socket.Get(), &byte, 1, 0);
        if (n <= 0) return true;
    }
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // One last look counts a condition that came true during the final sleep.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}
