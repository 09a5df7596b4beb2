#include "notification_pacer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = NotificationPacer::Clock;
using std::chrono::milliseconds;

// A burst as the window sees it: what happens when, and whether a
// notification goes out then. The service answers 5 ms after each post.
TEST(NotificationPacer, PostsTheFirstOfABurstAtOnceThenAtMostOneASecond)
{
    enum Event { Arrive, Answer, Wake, Activate };
    struct Step {
        int atMs;
        Event event;
        bool posts;
    };
    // One event a line, with what it is for beside it.
    // clang-format off
    const std::vector<Step> steps = {
        {0, Arrive, true},       // the first of a burst: at once
        {5, Answer, false},
        {100, Arrive, false},    // held: a post went out less than a second ago
        {900, Arrive, false},    // replaces the held one; still the same wait
        {1000, Wake, true},      // a second after the first: the newest goes out
        {1003, Arrive, false},   // arrives while the post is unanswered
        {1005, Answer, false},   // answered, but the second is not over
        {2000, Wake, true},
        {2005, Answer, false},
        {5000, Arrive, true},    // after a quiet spell: a new burst, at once
        {5005, Answer, false},
        {5200, Arrive, false},
        {5300, Activate, false}, // the user looks at the window: nothing left to post
        {6000, Wake, false},
        {9000, Arrive, true},
    };
    // clang-format on
    NotificationPacer pacer;
    Clock::time_point start{};
    std::optional<Clock::time_point> wakeAt;
    for (const Step& step : steps) {
        Clock::time_point now = start + milliseconds(step.atMs);
        SCOPED_TRACE("at " + std::to_string(step.atMs) + " ms");
        if (step.event == Wake && step.posts) {
            ASSERT_TRUE(wakeAt);
            EXPECT_EQ(*wakeAt, now);
        }
        NotificationPacer::Action action;
        switch (step.event) {
        case Arrive:
            action = pacer.Arrived(now);
            break;
        case Answer:
            action = pacer.Answered(now);
            break;
        case Wake:
            action = pacer.Woken(now);
            break;
        case Activate:
            pacer.Activated();
            break;
        }
        EXPECT_EQ(action.post, step.posts);
        wakeAt = action.wakeAt;
        pacer.CheckInvariants(now);
    }
}

// Every order of arrivals, answers, wake-ups, activations and passing time
// up to a bound, against what a person must see: posts at least a second
// apart, one call at a time, a message after a quiet second posted at once,
// no post with nothing new in it, and nothing left unposted for good.
class PacerWalk {
public:
    enum Event { Arrive, Answer, Wake, Activate, Pass300, Pass1100, EventCount };

    void Walk(int depth)
    {
        Check();
        if (depth == 0) {
            Drain();
            return;
        }
        for (int event = 0; event < EventCount; ++event) {
            PacerWalk next = *this;
            if (next.Apply(static_cast<Event>(event))) next.Walk(depth - 1);
        }
    }

    static inline long walked = 0;

private:
    bool Apply(Event event)
    {
        NotificationPacer::Action action;
        bool wasInFlight = pacer_.InFlight();
        switch (event) {
        case Arrive: {
            bool quiet = !wasInFlight && (!lastPost_ || now_ >= *lastPost_ + NotificationPacer::Interval);
            unposted_ = true;
            action = pacer_.Arrived(now_);
            if (quiet) Expect(action.post, "a message after a quiet second is posted at once");
            break;
        }
        case Answer:
            if (!wasInFlight) return false;
            action = pacer_.Answered(now_);
            break;
        case Wake:
            if (!wakeAt_) return false;
            now_ = std::max(now_, *wakeAt_);
            wakeAt_.reset();
            action = pacer_.Woken(now_);
            break;
        case Activate:
            pacer_.Activated();
            unposted_ = false;
            wakeAt_.reset();  // the owner stops its timer
            break;
        case Pass300:
        case Pass1100: {
            // Time does not pass a wake-up without it: the owner's timer fires.
            Clock::time_point later = now_ + milliseconds(event == Pass300 ? 300 : 1100);
            if (wakeAt_ && later >= *wakeAt_) return false;
            now_ = later;
            break;
        }
        default:
            return false;
        }
        if (action.post) {
            Expect(!wasInFlight || event == Answer, "one call at a time");
            Expect(!lastPost_ || now_ - *lastPost_ >= NotificationPacer::Interval, "posts a second apart");
            Expect(unposted_, "a post has something new in it");
            unposted_ = false;
            lastPost_ = now_;
        }
        if (action.wakeAt) {
            Expect(*action.wakeAt > now_, "a wake-up in the future");
            wakeAt_ = action.wakeAt;
        }
        ++walked;
        return true;
    }

    void Check()
    {
        try {
            pacer_.CheckInvariants(now_);
        } catch (const std::logic_error& error) {
            Expect(false, error.what());
        }
        Expect(pacer_.Waiting() == unposted_, "the pacer knows of exactly the messages not yet posted");
        if (pacer_.Waiting() && !pacer_.InFlight()) Expect(wakeAt_.has_value(), "a waiting message has a wake-up");
    }

    // With the service answering and the timer firing, what waits goes out.
    void Drain()
    {
        for (int round = 0; round < 4 && unposted_; ++round) {
            if (pacer_.InFlight())
                Apply(Answer);
            else if (wakeAt_)
                Apply(Wake);
            Check();
        }
        Expect(!unposted_, "nothing is left unposted");
    }

    // One report per walk is enough to find the order that broke.
    static void Expect(bool condition, const char* what)
    {
        if (!condition && !failed) {
            ADD_FAILURE() << what;
            failed = true;
        }
    }
    static inline bool failed = false;

    NotificationPacer pacer_;
    Clock::time_point now_{std::chrono::hours(1)};
    std::optional<Clock::time_point> lastPost_;
    std::optional<Clock::time_point> wakeAt_;
    bool unposted_ = false;
};

TEST(NotificationPacer, EveryOrderOfEventsUpToABound)
{
    PacerWalk().Walk(7);
    EXPECT_GT(PacerWalk::walked, 10000);
}

}  // namespace
