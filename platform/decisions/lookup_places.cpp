/*
 * Keeps a set of running ids and a queue of waiting ones. Ask fills a free place directly and
 * queues an id only when none is left; Ended moves the head of the queue into the place just
 * freed. Together they keep the queue empty while a place is free.
 */
#include "decisions/lookup_places.h"

#include "decisions/invariants.h"

#include <algorithm>

LookupPlaces::LookupPlaces(int places) : places_(std::max(places, 1))
{
    Check();
}

bool LookupPlaces::Ask(Id id)
{
    bool now = Running() < places_;
    if (now)
        running_.insert(id);
    else
        waiting_.push_back(id);
    Check();
    return now;
}

void LookupPlaces::GiveUp(Id id)
{
    // A running lookup keeps its place until its thread ends.
    auto found = std::find(waiting_.begin(), waiting_.end(), id);
    if (found != waiting_.end()) waiting_.erase(found);
    Check();
}

std::optional<LookupPlaces::Id> LookupPlaces::Ended(Id id)
{
    std::optional<Id> next;
    // Only an id that was running frees a place, so a repeated or unknown one starts nothing. With
    // two places, 1 and 2 running and 3 waiting, Ended(1) returns 3.
    if (running_.erase(id) != 0 && !waiting_.empty()) {
        next = waiting_.front();
        waiting_.pop_front();
        running_.insert(*next);
    }
    Check();
    return next;
}

bool LookupPlaces::IsWaiting(Id id) const
{
    return std::find(waiting_.begin(), waiting_.end(), id) != waiting_.end();
}

std::string LookupPlaces::Violation() const
{
    if (Running() > places_) return "more lookups run than there are places";
    if (!waiting_.empty() && Running() < places_) return "a lookup waits while a place is free";
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        if (running_.count(waiting_[i]) != 0) return "a lookup both runs and waits";
        if (i > 0 && waiting_[i - 1] >= waiting_[i]) return "the waiting lookups are out of the order they asked in";
    }
    return {};
}

void LookupPlaces::Check() const
{
    CheckInvariants("LookupPlaces", [this] { return Violation(); });
}
