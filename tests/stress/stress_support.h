#pragma once

// Helpers for the load and fault tests: many loopback connections at once,
// each wait bounded by a deadline.

#include "loopback_peers.h"
#include "sockets/file_descriptor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = loopback::Clock;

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
// started (it may still be in progress); fails the test if it could not be.
FileDescriptor StartConnect(int port);

// The rest of the load and fault tests' peer work is shared with the benchmarks.
using loopback::ArmReset;
using loopback::ListenQueueLength;
using loopback::Pattern;
using loopback::SendUpTo;
using loopback::WaitConnected;
using loopback::WaitPeersClosed;
