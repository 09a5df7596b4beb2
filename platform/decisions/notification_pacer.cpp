#include "decisions/notification_pacer.h"

#include "decisions/invariants.h"

#include <algorithm>
#include <set>
#include <utility>

NotificationPacer::NotificationPacer(std::size_t standing) : places_(std::max<std::size_t>(standing, 1))
{
}

NotificationPacer::Action NotificationPacer::Ready(Clock::time_point now)
{
    ready_ = true;
    return Decide(now);
}

NotificationPacer::Action NotificationPacer::Arrived(const std::string& sender, std::string text, Clock::time_point now)
{
    Place& place = PlaceFor(sender);
    place.sender = sender;
    place.text = std::move(text);
    place.waiting = true;
    place.wrote = ++arrivals_;
    return Decide(now);
}

NotificationPacer::Action NotificationPacer::Answered(std::uint32_t id, Clock::time_point now)
{
    for (Place& place : places_) {
        if (!place.inFlight) continue;
        place.inFlight = false;
        // A failed update leaves the notification it was to update as it was.
        if (id != 0)
            place.id = id;
        else
            place.shows = place.showed;
    }
    return Decide(now);
}

NotificationPacer::Action NotificationPacer::Woken(Clock::time_point now)
{
    return Decide(now);
}

NotificationPacer::Action NotificationPacer::Activated(const std::optional<std::string>& shown, Clock::time_point now)
{
    // The notification that shows the sender's message goes; one the sender
    // took over but has not posted in yet still shows someone else's.
    if (shown)
        for (Place& place : places_) {
            if (place.shows == shown) place.withdraw = true;
            if (place.sender == shown) Free(place);
        }
    return Decide(now);
}

NotificationPacer::Action NotificationPacer::Closed(std::uint32_t id, Clock::time_point now)
{
    for (Place& place : places_) {
        // An update in flight replaces it; its answer says what stands then.
        if (id == 0 || place.id != id || place.inFlight) continue;
        place.id = 0;
        place.shows.reset();
        place.lastPost.reset();  // the next one is a new notification
        if (!place.waiting) Free(place);
    }
    return Decide(now);
}

std::vector<std::string> NotificationPacer::Senders() const
{
    std::vector<std::string> senders;
    for (const Place& place : places_)
        if (place.sender) senders.push_back(*place.sender);
    return senders;
}

// The sender's own place; else the place whose notification still shows
// the sender's message (taken over by someone who has not posted there yet,
// who moves on as a new sender would); else a free one, one with nothing
// standing first; else the place of the sender who wrote longest ago.
NotificationPacer::Place& NotificationPacer::PlaceFor(const std::string& sender)
{
    for (Place& place : places_)
        if (place.sender == sender) return place;
    for (Place& place : places_) {
        if (place.shows != sender) continue;
        if (place.sender) {
            Place* other = OldestBut(&place);
            if (other && (!other->sender || other->wrote < place.wrote)) {
                other->sender = place.sender;
                other->text = std::move(place.text);
                other->waiting = place.waiting;
                other->wrote = place.wrote;
            }
            Free(place);
        }
        return place;
    }
    return *OldestBut(nullptr);
}

// A free place, one with nothing standing first; else the place of the
// sender who wrote longest ago; never except.
NotificationPacer::Place* NotificationPacer::OldestBut(const Place* except)
{
    Place* best = nullptr;
    auto rank = [](const Place& place) { return place.sender ? 2 : (place.id != 0 || place.inFlight ? 1 : 0); };
    for (Place& place : places_) {
        if (&place == except) continue;
        if (!best || rank(place) < rank(*best) || (rank(place) == 2 && rank(*best) == 2 && place.wrote < best->wrote))
            best = &place;
    }
    return best;
}

void NotificationPacer::Free(Place& place)
{
    place.sender.reset();
    place.text.clear();
    place.waiting = false;
    if (place.id == 0 && !place.inFlight) place.lastPost.reset();  // no notification to pace
}

NotificationPacer::Action NotificationPacer::Decide(Clock::time_point now)
{
    Action action;
    bool inFlight = false;
    for (Place& place : places_) {
        inFlight = inFlight || place.inFlight;
        if (!place.withdraw || place.inFlight) continue;
        if (place.id != 0) action.close.push_back(place.id);
        place.id = 0;
        place.shows.reset();
        place.lastPost.reset();
        place.withdraw = false;
    }
    if (!ready_ || inFlight) {  // the answer brings us back
        Check(now);
        return action;
    }
    Place* next = nullptr;
    auto due = [](const Place& place) {
        return place.lastPost ? *place.lastPost + Interval : Clock::time_point::min();
    };
    for (Place& place : places_) {
        if (!place.waiting) continue;
        if (!next || due(place) < due(*next) || (due(place) == due(*next) && place.wrote < next->wrote)) next = &place;
    }
    if (next && now < due(*next)) {
        action.wakeAt = due(*next);
    } else if (next) {
        next->waiting = false;
        next->inFlight = true;
        next->lastPost = now;
        next->showed = std::exchange(next->shows, next->sender);
        action.post = Post{*next->sender, next->text, next->id};
    }
    Check(now);
    return action;
}

std::string NotificationPacer::Violation(Clock::time_point now) const
{
    int inFlight = 0;
    std::set<std::string> senders;
    std::set<std::uint32_t> ids;
    for (const Place& place : places_) {
        if (place.inFlight) {
            ++inFlight;
            if (!place.lastPost) return "a post in flight that was never posted";
        }
        if (place.sender && !senders.insert(*place.sender).second) return "a sender with two places";
        if (place.id != 0 && !ids.insert(place.id).second) return "two places with one notification";
        if (!place.sender && (place.waiting || !place.text.empty())) return "a free place holds a message";
        if (place.withdraw && !place.inFlight) return "a withdrawn notification left standing";
    }
    if (inFlight > 1) return "more than one post in flight";
    if (ready_ && inFlight == 0)
        for (const Place& place : places_)
            if (place.waiting && !(place.lastPost && now < *place.lastPost + Interval))
                return "a message waits though it could be posted";
    return {};
}

void NotificationPacer::Check(Clock::time_point now) const
{
    CheckInvariants("NotificationPacer", [this, now] { return Violation(now); });
}
