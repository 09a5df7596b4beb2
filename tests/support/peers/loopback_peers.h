#pragma once

// Peers on loopback, shared by the tests and the benchmarks: connections to
// a server under test, listeners standing in for one, and the kernel's view
// of a listen queue. Failures come back as values (a closed socket with
// errno set, a count, false), never as test assertions, so the benchmarks
// use this without GoogleTest. Every wait ends at the deadline given.

#include "sockets/file_descriptor.h"

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace loopback {

using Clock = std::chrono::steady_clock;

// The time left to the deadline for one poll, at most a second, so a loop
// looks at the clock again now and then.
int MillisecondsLeft(Clock::time_point deadline);

// 127.0.0.1:port.
sockaddr_in Address(int port);

// A non-blocking socket whose connection to 127.0.0.1:port has been started
// (it may still be in progress); closed, with errno set, if it could not be.
FileDescriptor StartConnect(int port);

// A blocking socket connected to 127.0.0.1:port; closed, with errno set, if
// the connection could not be made.
FileDescriptor Connect(int port);

struct Listener {
    FileDescriptor socket;  // closed, with errno set, if it could not listen
    int port = 0;
};

// A socket listening on a port of 127.0.0.1 that the system picks, with
// the given backlog; flags SOCK_NONBLOCK for one that never blocks in accept.
Listener Listen(int backlog, int flags = 0);

// Waits until every socket is connected (writable, no error) or the deadline passes.
bool WaitConnected(const std::vector<FileDescriptor*>& sockets, Clock::time_point deadline);

// Sends as much of bytes as the peer takes, without blocking past the
// deadline; stops at the first error (a peer that closed resets the rest).
// Returns the count sent.
std::size_t SendUpTo(const FileDescriptor& socket, const std::string& bytes, Clock::time_point deadline);

// Waits until the peer has closed each socket (reading end of stream or an
// error; bytes that arrive are discarded) or the deadline passes. Returns how
// many were closed.
std::size_t WaitPeersClosed(const std::vector<FileDescriptor*>& sockets, Clock::time_point deadline);

// Whether a server that never writes has ended the connection (or it
// failed), looked at without waiting and without taking any byte.
bool EndedByServer(const FileDescriptor& socket);

// Sets SO_LINGER to zero, so closing sends a reset instead of a FIN.
void ArmReset(const FileDescriptor& socket);

// The printable bytes 'a'..'z' repeated to the given size: no zero byte, so
// a receiver's text is exactly what it read.
std::string Pattern(std::size_t size, char first = 'a');

// The accept queue of the listener on port at 127.0.0.1 or at every address
// (0.0.0.0), from the kernel's table, where a listener's receive queue
// column is that queue; -1 when nothing listens there.
int ListenQueueLength(int port);

// Moves this process into a network namespace of its own with its loopback
// up, so that fixed ports meet nobody else's and the kernel's counters count
// only its own traffic. Needs root (CAP_SYS_ADMIN); false without.
bool EnterPrivateNetwork();

}  // namespace loopback
