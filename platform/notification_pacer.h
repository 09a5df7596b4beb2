#pragma once

#include <chrono>
#include <optional>

// When to post a desktop notification for messages that may come in bursts.
// The first message of a burst is posted at once; after that at most one
// post per Interval, each for the newest message, and never while the
// notification service has not yet answered the post before (its answer
// carries the id the next post replaces, and a service that is slow or hung
// never has more than one call of ours to deal with).
//
// Decides only: no thread, clock or call of its own. The owner feeds in
// what happened with the time it happened and carries out the action it
// gets back. The owner keeps the newest message itself; "post" means
// "post the newest one now".
//
// Invariants (CheckInvariants, after every step):
// - a post in flight was posted at lastPost;
// - a message that waits while nothing is in flight waits for lastPost +
//   Interval, which is still to come: it would have been posted otherwise,
//   and the action returned asked to be woken then.
class NotificationPacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration Interval = std::chrono::seconds(1);

    struct Action {
        bool post = false;                        // post the newest message now
        std::optional<Clock::time_point> wakeAt;  // then call Woken at this time
    };

    // A message worth a notification was shown while the window was not active.
    Action Arrived(Clock::time_point now);
    // The service answered the post in flight, or the call failed.
    Action Answered(Clock::time_point now);
    // The time asked for by wakeAt has come.
    Action Woken(Clock::time_point now);
    // The user has the window in front: what waits is seen there.
    void Activated();

    bool Waiting() const { return waiting_; }
    bool InFlight() const { return inFlight_; }
    std::optional<Clock::time_point> LastPost() const { return lastPost_; }

    // Throws std::logic_error when an invariant does not hold at now.
    void CheckInvariants(Clock::time_point now) const;

private:
    Action Decide(Clock::time_point now);

    bool waiting_ = false;   // a message not yet posted
    bool inFlight_ = false;  // a post the service has not answered yet
    std::optional<Clock::time_point> lastPost_;
};
