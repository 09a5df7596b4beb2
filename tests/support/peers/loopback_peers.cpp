/*
 * Makes and watches loopback TCP connections with plain socket calls, reporting failures by value.
 * Connections and listeners come back as owned descriptors, closed with errno set on failure. The
 * waiting functions share one pattern: poll for a slice of the remaining time, drop the sockets
 * that are settled, and look at the clock again. Because the clock is checked after a poll, even a
 * deadline already past gets one look at the sockets.
 */
#include "loopback_peers.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace loopback {

namespace {

    // Starts the connection of socket to 127.0.0.1:port; closes the socket if
    // that fails at once (errno is kept). A non-blocking socket may still be
    // connecting afterwards.
    FileDescriptor ConnectTo(FileDescriptor socket, int port)
    {
        if (!socket.IsOpen()) return socket;
        sockaddr_in address = Address(port);
        if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 &&
            errno != EINPROGRESS) {
            // Closing may overwrite errno, and callers report the connect error from it.
            int error = errno;
            socket.Reset();
            errno = error;
        }
        return socket;
    }

}  // namespace

int MillisecondsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // 2500 ms left gives 1000, 300 gives 300, and a passed deadline gives 0, which makes poll
    // return at once instead of waiting forever as a negative value would.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

sockaddr_in Address(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

FileDescriptor StartConnect(int port)
{
    return ConnectTo(FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)), port);
}

FileDescriptor Connect(int port)
{
    return ConnectTo(FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port);
}

Listener Listen(int backlog, int flags)
{
    Listener listener{FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0))};
    sockaddr_in address = Address(0);
    socklen_t size = sizeof address;
    // The order matters: binding to port 0 lets the system pick a port, and getsockname then
    // overwrites address with the one chosen. The first step that fails skips the rest, so errno
    // is that step's.
    if (!listener.socket.IsOpen() ||
        ::bind(listener.socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(listener.socket.Get(), backlog) < 0 ||
        ::getsockname(listener.socket.Get(), reinterpret_cast<sockaddr*>(&address), &size) < 0) {
        int error = errno;
        listener.socket.Reset();
        errno = error;
        return listener;
    }
    listener.port = ntohs(address.sin_port);
    return listener;
}

bool WaitConnected(const std::vector<FileDescriptor*>& sockets, Clock::time_point deadline)
{
    std::vector<FileDescriptor*> pending = sockets;
    while (!pending.empty()) {
        std::vector<pollfd> fds;
        for (auto* socket : pending) fds.push_back({socket->Get(), POLLOUT, 0});
        int ready = ::poll(fds.data(), fds.size(), MillisecondsLeft(deadline));
        // After EINTR the revents are still the zeros set above, so every socket simply stays
        // pending.
        if (ready < 0 && errno != EINTR) return false;
        std::vector<FileDescriptor*> still;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                still.push_back(pending[i]);
                continue;
            }
            // A failed connection attempt also wakes the poll, so only SO_ERROR tells success from
            // failure.
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(pending[i]->Get(), SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) {
                // Reading SO_ERROR clears it on the socket, so errno is where the caller finds the
                // reason. One failed socket ends the wait for all of them; running out of time
                // sets no errno.
                errno = error;
                return false;
            }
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
        // MSG_DONTWAIT keeps a blocking socket from waiting here past the deadline; the poll below
        // does the waiting instead.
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
        // Any other error ends the sending. The caller sees just a short count, as it does at the
        // deadline, and has to check the clock to tell the two apart.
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
                // Takes at most 4096 bytes a round, so the end shows only once earlier data is
                // drained: 10000 bytes followed by a close take reads of 4096, 4096 and 1808
                // before the one that returns 0.
                ssize_t n = ::recv(open[i]->Get(), buffer, sizeof buffer, MSG_DONTWAIT);
                // A reset counts as closed too; having nothing to read yet or being interrupted
                // does not.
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

bool EndedByServer(const FileDescriptor& socket)
{
    pollfd state{socket.Get(), POLLIN | POLLRDHUP, 0};
    if (::poll(&state, 1, 0) <= 0) return false;
    char byte = 0;
    // MSG_PEEK leaves the byte for a later reader. A waiting byte gives n = 1, which hides a close
    // queued behind it; hence the limit to servers that never write.
    ssize_t n = ::recv(socket.Get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || (state.revents & (POLLHUP | POLLERR));
}

void ArmReset(const FileDescriptor& socket)
{
    // Lingering switched on with a time of zero seconds makes close drop unsent data and send a
    // reset.
    linger hard{1, 0};
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

std::string Pattern(std::size_t size, char first)
{
    std::string bytes(size, ' ');
    // Wraps after 'z': size 4 with first 'y' gives "yzab". first has to be a lowercase letter,
    // since a smaller character would make the offset wrap around as unsigned.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (first - 'a' + i) % 26);
    return bytes;
}

int ListenQueueLength(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // header
    char loopback[16], any[16];
    std::snprintf(loopback, sizeof loopback, "0100007F:%04X", port);
    std::snprintf(any, sizeof any, "00000000:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        // State 0A is a listening socket. The queues column holds send:receive in hexadecimal, so
        // "00000000:0000000A" returns 10.
        if (state == "0A" && (local == loopback || local == any))
            return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

bool EnterPrivateNetwork()
{
    // unshare moves the calling thread, and threads it starts later inherit the namespace, so call
    // this before starting others. A false from the steps below leaves the thread already moved.
    if (::unshare(CLONE_NEWNET) < 0) return false;
    // A new namespace's loopback starts down.
    FileDescriptor control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (!control.IsOpen() || ::ioctl(control.Get(), SIOCGIFFLAGS, &request) < 0) return false;
    // Added to the flags just read, because SIOCSIFFLAGS replaces the whole set.
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    return ::ioctl(control.Get(), SIOCSIFFLAGS, &request) == 0;
}

}  // namespace loopback
