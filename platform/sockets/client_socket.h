#pragma once

#include <netinet/in.h>

// The system calls a TCP client's non-blocking socket is connected, looked
// at and ended with; shared by the client and each message's delivery.

// connect() on a non-blocking socket: 0, or the errno (EINPROGRESS while the
// connection completes in the background).
int ConnectSocket(int fd, const sockaddr_in& destination);

sockaddr_in Destination(in_addr address, in_port_t port);

// Ends a connection attempt that is still being made: the kernel stops
// sending SYNs for it. The socket stays, unconnected.
void AbandonAttempt(int fd);

// The socket's pending error, or 0.
int PendingError(int fd);

// Writable without waiting: connected (or failed, which the pending error tells).
bool Writable(int fd);

// Keepalive with the client's short times (TTcpClient::KeepaliveIdle and
// the rest); 0 or why it could not be set.
int KeepWatch(int fd);

// Resets the connection as the socket closes: the bytes still queued are
// dropped, and the peer is told at once.
void SetAbortive(int fd);
