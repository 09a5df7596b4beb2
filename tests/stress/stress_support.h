#pragma once

// Helpers for the load and fault tests: many loopback connections at once,
// each wait bounded by a deadline.

#include "file_descriptor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ends the process with a message when a step overruns its deadline, so a
// hang (a join that never returns, a destructor that waits forever) fails
// fast and says where, instead of running into CTest's timeout.
class Watchdog {
public:
    Watchdog(std::chrono::milliseconds limit, std::string step);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// Raises the soft descriptor limit to at least want (up to the hard limit);
// returns the soft limit now in force.
long RaiseDescriptorLimit(long want);

// A non-blocking TCP socket whose connection to 127.0.0.1:port has been
// started (it may still be in progress).
FileDescriptor StartConnect(int port);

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

// Sets SO_LINGER to zero, so closing sends a reset instead of a FIN.
void ArmReset(const FileDescriptor& socket);

// The printable bytes 'a'..'z' repeated to the given size: no zero byte, so
// the receiver's text is exactly what it read.
std::string Pattern(std::size_t size, char first = 'a');
