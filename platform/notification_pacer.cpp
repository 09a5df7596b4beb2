/*
 * Arrived and Answered change one flag each, Woken changes none, and all three leave the choice to
 * Decide, which alone starts a post.
 */
#include "notification_pacer.h"

#include <stdexcept>

NotificationPacer::Action NotificationPacer::Arrived(Clock::time_point now)
{
    waiting_ = true;
    return Decide(now);
}

NotificationPacer::Action NotificationPacer::Answered(Clock::time_point now)
{
    inFlight_ = false;
    return Decide(now);
}

NotificationPacer::Action NotificationPacer::Woken(Clock::time_point now)
{
    return Decide(now);
}

void NotificationPacer::Activated()
{
    // inFlight_ stays set: the service's answer is still to come.
    waiting_ = false;
}

NotificationPacer::Action NotificationPacer::Decide(Clock::time_point now)
{
    Action action;
    if (!waiting_ || inFlight_) return action;  // the answer brings us back
    // After an answered post at 10.0 s, a message at 10.4 s asks for a wake at 11.0 s; a call at
    // exactly 11.0 s posts.
    if (lastPost_ && now < *lastPost_ + Interval) {
        action.wakeAt = *lastPost_ + Interval;
        return action;
    }
    waiting_ = false;
    inFlight_ = true;
    lastPost_ = now;
    action.post = true;
    return action;
}

void NotificationPacer::CheckInvariants(Clock::time_point now) const
{
    if (inFlight_ && !lastPost_) throw std::logic_error("a post in flight that was never posted");
    if (waiting_ && !inFlight_ && !(lastPost_ && now < *lastPost_ + Interval))
        throw std::logic_error("a message waits though it could be posted");
}
