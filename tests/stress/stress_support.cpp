#include "stress_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

Watchdog::Watchdog(std::chrono::milliseconds limit, std::string step)
{
    thread_ = std::thread([this, limit, step = std::move(step)] {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "HUNG: %s did not finish within %lld ms\n", step.c_str(),
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::_Exit(3);
        }
    });
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    done_.notify_one();
    thread_.join();
}

long RaiseDescriptorLimit(long want)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<long>(limit.rlim_cur) < want) {
        rlim_t wanted = static_cast<rlim_t>(want);
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? want : static_cast<long>(limit.rlim_cur);
}

FileDescriptor StartConnect(int port)
{
    FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(socket.IsOpen()) << std::system_category().message(errno);
    if (!socket.IsOpen()) return socket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    EXPECT_TRUE(result == 0 || errno == EINPROGRESS) << "connect: " << std::system_category().message(errno);
    return socket;
}

namespace {

int MillisecondsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

}  // namespace

bool WaitConnected(const std::vector<FileDescriptor*>& sockets, Clock::time_point deadline)
{
    std::vector<FileDescriptor*> pending = sockets;
    while (!pending.empty()) {
        std::vector<pollfd> fds;
        for (auto* socket : pending) fds.push_back({socket->Get(), POLLOUT, 0});
        int ready = ::poll(fds.data(), fds.size(), MillisecondsLeft(deadline));
        if (ready < 0 && errno != EINTR) return false;
        std::vector<FileDescriptor*> still;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                still.push_back(pending[i]);
                continue;
            }
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(pending[i]->Get(), SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) return false;
        }
        pending.swap(still);
        if (!pending.empty() && Clock::now() >= deadline) return false;
    }
    return true;
}

std::size_t SendUpTo(const FileDescriptor& socket, const std::string& bytes, Clock::time_point deadline)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(socket.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Clock::now() >= deadline) break;
            pollfd fd{socket.Get(), POLLOUT, 0};
            ::poll(&fd, 1, MillisecondsLeft(deadline));
            continue;
        }
        break;
    }
    return sent;
}

std::size_t WaitPeersClosed(const std::vector<FileDescriptor*>& sockets, Clock::time_point deadline)
{
    std::vector<FileDescriptor*> open = sockets;
    std::size_t closed = 0;
    while (!open.empty()) {
        std::vector<pollfd> fds;
        for (auto* socket : open) fds.push_back({socket->Get(), POLLIN | POLLRDHUP, 0});
        int ready = ::poll(fds.data(), fds.size(), MillisecondsLeft(deadline));
        if (ready < 0 && errno != EINTR) break;
        std::vector<FileDescriptor*> still;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            bool ended = false;
            if (fds[i].revents != 0) {
                char buffer[4096];
                ssize_t n = ::recv(open[i]->Get(), buffer, sizeof buffer, MSG_DONTWAIT);
                ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            }
            if (ended)
                ++closed;
            else
                still.push_back(open[i]);
        }
        open.swap(still);
        if (!open.empty() && Clock::now() >= deadline) break;
    }
    return closed;
}

void ArmReset(const FileDescriptor& socket)
{
    linger hard{1, 0};
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

std::string Pattern(std::size_t size, char first)
{
    std::string bytes(size, ' ');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (first - 'a' + i) % 26);
    return bytes;
}
