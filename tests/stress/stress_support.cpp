/*
 * Bounds a test step with a helper thread that ends the process on overrun, lifts the descriptor
 * limit, and turns a connection that cannot be started into a test failure.
 */
#include "stress_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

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
        // The predicate is checked before sleeping, so a finish signalled before this thread gets
        // here is not missed.
        if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "HUNG: %s did not finish within %lld ms\n", step.c_str(),
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            // Runs no destructors or exit handlers, which might hang as well.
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
        // With want 4096, a soft limit of 1024 and a hard limit of 2048, this asks for 2048.
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? want : static_cast<long>(limit.rlim_cur);
}

FileDescriptor StartConnect(int port)
{
    FileDescriptor socket = loopback::StartConnect(port);
    EXPECT_TRUE(socket.IsOpen()) << "connect to port " << port << ": " << std::system_category().message(errno);
    return socket;
}
