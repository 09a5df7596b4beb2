/*
 * Stateless wrappers around socket calls on a descriptor that the caller owns and closes. When
 * ConnectSocket gives EINPROGRESS, the attempt is over once Writable is true, and PendingError
 * then tells how it ended.
 */
#include "sockets/client_socket.h"

#include "sockets/tcp_client.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

int ConnectSocket(int fd, const sockaddr_in& destination)
{
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0) return errno;
    return 0;
}

sockaddr_in Destination(in_addr address, in_port_t port)
{
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr = address;
    destination.sin_port = port;
    return destination;
}

void AbandonAttempt(int fd)
{
    sockaddr none{};
    // On Linux, connecting to this family dissolves the socket's association instead of making
    // one.
    none.sa_family = AF_UNSPEC;
    // Its result tells nothing: the attempt is given up either way and the
    // socket is closed or reused by the caller.
    static_cast<void>(::connect(fd, &none, sizeof none));
}

int PendingError(int fd)
{
    int error = 0;
    socklen_t size = sizeof error;
    // Reading SO_ERROR also clears it, so a second call no longer reports the same failure.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0) return errno;
    return error;
}

bool Writable(int fd)
{
    pollfd state{fd, POLLOUT, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLOUT | POLLERR | POLLHUP));
}

int KeepWatch(int fd)
{
    const int on = 1, idle = TTcpClient::KeepaliveIdle, interval = TTcpClient::KeepaliveInterval,
              count = TTcpClient::KeepaliveCount;
    // The first failure skips the rest, so keepalive may stay on with some of the system's own
    // times.
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) < 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) < 0)
        return errno;
    return 0;
}

void SetAbortive(int fd)
{
    // On, with zero seconds to linger: close sends a reset instead of the usual FIN.
    linger abortive{1, 0};
    static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive));
}
