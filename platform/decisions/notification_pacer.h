#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Which desktop notifications to post, update and withdraw for messages from
// many senders that may come in bursts.
//
// Each sender has a notification of its own, updated in place (replaces_id)
// with that sender's newest message: the first of a burst at once, then at
// most one update per Interval, each with the newest. One sender's message
// never replaces another's. At most `standing` notifications stand at once;
// a further sender takes the place of the one whose sender wrote longest
// ago (its notification is updated in place, at that notification's pace,
// so a flood from many senders costs at most `standing` calls per Interval).
// Only one call is in flight at a time: its answer carries the id the next
// update replaces, and a service that is slow or hung never has more than
// one post of ours to deal with. Nothing is posted before the service's
// capabilities are known (Ready). When the person has the window in front,
// the notification of the message it shows is withdrawn; other senders'
// stay, and their waiting messages are still posted, since the window does
// not show them.
//
// Decides only: no thread, clock or call of its own. The owner feeds in
// what happened with the time it happened and carries out the action it
// gets back.
//
// Invariants (Violation; checked after every step in debug builds):
// - at most one post in flight, and a post in flight was posted;
// - each sender has at most one place, and notification ids are distinct;
// - a place with no sender holds no message, and a notification to be
//   withdrawn is withdrawn as soon as no post of it is in flight;
// - once ready, a message that waits while nothing is in flight waits for
//   its place's last post + Interval, which is still to come (it would have
//   been posted otherwise, and the action returned asked to be woken then).
class NotificationPacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration Interval = std::chrono::seconds(1);
    static constexpr std::size_t DefaultStanding = 5;

    struct Post {
        std::string sender;
        std::string text;            // the sender's newest message
        std::uint32_t replaces = 0;  // the notification it updates; 0: a new one
    };
    struct Action {
        std::optional<Post> post;                 // one call; answer it with Answered
        std::vector<std::uint32_t> close;         // notifications to withdraw
        std::optional<Clock::time_point> wakeAt;  // then call Woken at this time
    };

    explicit NotificationPacer(std::size_t standing = DefaultStanding);

    // The service's capabilities are known (or asking failed): posts may go.
    Action Ready(Clock::time_point now);
    // A message worth a notification was shown while the window was not active.
    Action Arrived(const std::string& sender, std::string text, Clock::time_point now);
    // The service answered the post in flight with the notification's id, or
    // the call failed (id 0).
    Action Answered(std::uint32_t id, Clock::time_point now);
    // The time asked for by wakeAt has come.
    Action Woken(Clock::time_point now);
    // The person has the window in front; it shows the newest message of
    // shown (none: it shows no message).
    Action Activated(const std::optional<std::string>& shown, Clock::time_point now);
    // The service closed a notification (the person dismissed it, or it expired).
    Action Closed(std::uint32_t id, Clock::time_point now);

    // The senders with a place, whether or not their notification is posted yet.
    std::vector<std::string> Senders() const;

    // Empty when every invariant holds at now, else the one that does not.
    std::string Violation(Clock::time_point now) const;

private:
    // A notification's place: who it is for, what it is to say, and its pace.
    struct Place {
        std::optional<std::string> sender;  // none: free (its notification, if any, is withdrawn)
        std::string text;                   // the sender's newest message
        bool waiting = false;               // text not posted yet
        std::uint64_t wrote = 0;            // when the sender's newest message came, in arrivals
        std::uint32_t id = 0;               // the notification standing here; 0: none known
        std::optional<std::string> shows;   // whose message it shows (or is being updated to)
        std::optional<std::string> showed;  // whose it showed before the update in flight
        std::optional<Clock::time_point> lastPost;
        bool inFlight = false;
        bool withdraw = false;  // close the notification once no update of it is in flight
    };

    Action Decide(Clock::time_point now);
    Place& PlaceFor(const std::string& sender);
    Place* OldestBut(const Place* except);
    void Free(Place& place);
    void Check(Clock::time_point now) const;

    std::vector<Place> places_;
    bool ready_ = false;
    std::uint64_t arrivals_ = 0;
};
