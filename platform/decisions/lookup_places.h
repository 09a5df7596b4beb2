#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>

// Who of the host name lookups may run: at most `places` at once, the rest
// wait in the order they asked. Only decisions live here (no thread, clock
// or system call); HostLookup carries them out.
//
// Events: a lookup asks for a place (ids rise in the order of asking); its
// owner gives it up; the thread of a started lookup has ended. A lookup
// given up while it waits leaves the queue and never starts. One given up
// while it runs keeps its place until its thread has ended, since the
// thread still waits on the name server: so the running count is the count
// of lookup threads alive.
//
// Invariants, checked after every step in debug builds (Check):
//   1. at most `places` lookups run;
//   2. a lookup waits only while every place is taken;
//   3. no lookup both runs and waits, none waits twice;
//   4. the waiting ones wait in the order they asked.
class LookupPlaces {
public:
    using Id = std::uint64_t;

    explicit LookupPlaces(int places);

    // A new lookup asks for a place; true when it takes one and starts now.
    bool Ask(Id id);
    // Its owner gives it up; nothing to carry out.
    void GiveUp(Id id);
    // A started lookup's thread has ended: the waiting lookup to start in
    // its place, if any.
    std::optional<Id> Ended(Id id);

    int Places() const { return places_; }
    int Running() const { return static_cast<int>(running_.size()); }
    int Waiting() const { return static_cast<int>(waiting_.size()); }
    bool IsWaiting(Id id) const;
    bool IsRunning(Id id) const { return running_.count(id) != 0; }

    // The first invariant that does not hold, or empty.
    std::string Violation() const;

private:
    void Check() const;

    int places_;
    std::set<Id> running_;    // started, thread not yet ended
    std::deque<Id> waiting_;  // asked, neither started nor given up
};
