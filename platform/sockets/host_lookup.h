#pragma once

#include "sockets/address.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// One host name lookup run on a helper thread of its own, so the UI thread
// never waits on a name server. The result comes back to the thread that
// started the lookup (which must run a Qt event loop) through its event loop.
//
// Destroying the lookup abandons it and returns at once: the helper thread is
// detached and runs on until the name server answers or gives up, but its
// result is dropped and nothing of the lookup's owner is touched any more.
//
// At most MaxAtOnce lookups of the process run at once (see LookupPlaces):
// a further one waits, in the order of creation, until a running one's
// thread has ended, abandoned or not. A lookup destroyed while it waits
// never starts.
class HostLookup {
public:
    static constexpr int MaxAtOnce = 4;
    // Lookup threads alive, and lookups waiting for a place, in the process.
    static int Running();
    static int Waiting();

    // Runs on the helper thread; must not touch anything the owner keeps.
    using Resolve = std::function<HostResolution(const std::string& host)>;
    // Runs on the starting thread; may destroy the lookup.
    using Done = std::function<void(const HostResolution& result)>;

    HostLookup(const std::string& host, Resolve resolve, Done done);
    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // Hands the result to someone else, e.g. when the owner passes the lookup on.
    void SetDone(Done done) { done_ = std::move(done); }

private:
    struct Shared;
    class Context;
    class Admission;

    void Finish();

    std::uint64_t id_ = 0;            // its place in line
    std::shared_ptr<Shared> shared_;  // with the helper thread
    Done done_;
    // The result is posted to it; destroying it drops one posted but not yet
    // delivered.
    std::unique_ptr<Context> context_;
};
