#include "decisions/notification_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = NotificationPacer::Clock;
using std::chrono::milliseconds;

// Two senders as the window sees them: what happens when, and which call
// goes out then. The service answers each post a few ms later.
TEST(NotificationPacer, EachSenderHasItsOwnNotificationPacedOnItsOwn)
{
    enum Event { Ready, Arrive, Answer, Wake, Activate };
    struct Step {
        int atMs;
        Event event;
        std::string sender;  // Arrive: from; Activate: the window shows its message
        std::uint32_t answer = 0;
        std::string posts = "";  // "sender text>replaces", or ""
        std::vector<std::uint32_t> closes = {};
    };
    // clang-format off
    const std::vector<Step> steps = {
        {0, Arrive, "a"},                     // nothing before the capabilities are known
        {2, Ready, "", 0, "a a1>0"},          // then at once
        {3, Arrive, "b"},                     // b waits only for the call in flight
        {5, Answer, "", 7, "b b1>0"},         // a new notification of b's own
        {8, Answer, "", 8},
        {100, Arrive, "a"},                   // held: a's was posted less than a second ago
        {300, Arrive, "b"},
        {900, Arrive, "a"},                   // replaces the held one
        {1002, Wake, "", 0, "a a3>7"},        // a second after a's first, in place of it
        {1004, Answer, "", 7},                // b's is due a little later
        {1005, Wake, "", 0, "b b2>8"},
        {1007, Answer, "", 8},
        {1200, Activate, "b", 0, "", {8}},    // the window shows b's: b's is withdrawn
        {1201, Arrive, "a"},
        {2002, Wake, "", 0, "a a4>7"},        // a's stays, and goes on
        {2003, Answer, "", 7},
        {2004, Arrive, "b", 0, "b b3>0"},     // b's next is a new notification
    };
    // clang-format on
    NotificationPacer pacer;
    Clock::time_point start{};
    std::map<std::string, int> texts;
    std::optional<Clock::time_point> wakeAt;
    for (const Step& step : steps) {
        Clock::time_point now = start + milliseconds(step.atMs);
        SCOPED_TRACE("at " + std::to_string(step.atMs) + " ms");
        NotificationPacer::Action action;
        switch (step.event) {
        case Ready:
            action = pacer.Ready(now);
            break;
        case Arrive:
            action = pacer.Arrived(step.sender, step.sender + std::to_string(++texts[step.sender]), now);
            break;
        case Answer:
            action = pacer.Answered(step.answer, now);
            break;
        case Wake:
            ASSERT_TRUE(wakeAt);
            EXPECT_EQ(*wakeAt, now);
            action = pacer.Woken(now);
            break;
        case Activate:
            action = pacer.Activated(step.sender, now);
            break;
        }
        std::string posted;
        if (action.post)
            posted = action.post->sender + " " + action.post->text + ">" + std::to_string(action.post->replaces);
        EXPECT_EQ(posted, step.posts);
        EXPECT_EQ(action.close, step.closes);
        if (action.wakeAt || action.post) wakeAt = action.wakeAt;
        EXPECT_EQ(pacer.Violation(now), "");
    }
}

// A sixth sender takes the place of the one who wrote longest ago, at that
// notification's pace; a notification the person dismissed no longer counts.
TEST(NotificationPacer, AtMostFiveStandTheOldestGivesWay)
{
    NotificationPacer pacer;
    Clock::time_point now{};
    pacer.Ready(now);
    std::uint32_t nextId = 1;
    for (const char* sender : {"s1", "s2", "s3", "s4", "s5"}) {
        auto action = pacer.Arrived(sender, "hi", now);
        ASSERT_TRUE(action.post);
        EXPECT_EQ(action.post->replaces, 0U);
        pacer.Answered(nextId++, now);
        now += milliseconds(10);
    }
    pacer.Arrived("s1", "again", now);  // s1 now wrote last; s2 longest ago
    auto sixth = pacer.Arrived("s6", "new", now);
    EXPECT_FALSE(sixth.post);
    Clock::time_point s1Due = Clock::time_point{} + NotificationPacer::Interval;
    ASSERT_TRUE(sixth.wakeAt);
    EXPECT_EQ(*sixth.wakeAt, s1Due);  // s1's is due first
    auto woken = pacer.Woken(s1Due);
    ASSERT_TRUE(woken.post);
    EXPECT_EQ(woken.post->sender, "s1");
    woken = pacer.Answered(1, s1Due);
    Clock::time_point s2Due = s1Due + milliseconds(10);
    ASSERT_TRUE(woken.wakeAt);
    EXPECT_EQ(*woken.wakeAt, s2Due);  // at the pace of s2's notification
    woken = pacer.Woken(s2Due);
    ASSERT_TRUE(woken.post);
    EXPECT_EQ(woken.post->sender, "s6");
    EXPECT_EQ(woken.post->replaces, 2U);  // s2's notification
    pacer.Answered(2, s2Due);
    EXPECT_EQ(pacer.Senders(), (std::vector<std::string>{"s1", "s6", "s3", "s4", "s5"}));

    // Dismissed: its place is free, and the next sender takes it at once.
    pacer.Closed(3, s2Due);
    auto seventh = pacer.Arrived("s7", "x", s2Due);
    ASSERT_TRUE(seventh.post);
    EXPECT_EQ(seventh.post->replaces, 0U);
}

// Every order of events up to a bound, for three senders and two places,
// against what a person must see on the desktop: each sender at most one
// notification and at most two in all; a notification updated at most once
// a second; one call at a time and none before the service is known; every
// post the sender's newest, and new; a new sender notified at once where a
// place is free; the shown sender's notification withdrawn on activation and
// no other; and, with the service answering and the timer firing, each
// sender that holds a place has its newest message on the desktop within a
// second.
class PacerWalk {
public:
    enum Event {
        Ready,
        ArriveA,
        ArriveB,
        ArriveC,
        AnswerOk,
        AnswerFail,
        Wake,
        ActivateShowingLast,
        ActivateShowingNone,
        Dismiss,
        Pass300,
        Pass1100,
        EventCount
    };
    static constexpr std::size_t Standing = 2;

    void Walk(int depth)
    {
        Check();
        if (depth == 0 || failed) {
            Drain();
            return;
        }
        for (int event = 0; event < EventCount; ++event) {
            PacerWalk next = *this;
            if (next.Apply(static_cast<Event>(event))) next.Walk(depth - 1);
        }
    }

    static inline long walked = 0;
    static inline bool failed = false;

private:
    struct Shown {
        std::string sender;
        int text = 0;
    };
    struct Sender {
        int newest = 0;             // 0: never wrote
        long order = 0;             // when it wrote last, in arrivals
        bool gone = false;          // its newest withdrawn: seen in the window, or dismissed
        std::optional<int> failed;  // a post of this text failed
    };

    bool Apply(Event event)
    {
        static const char* names[] = {"Ready",
                                      "ArriveA",
                                      "ArriveB",
                                      "ArriveC",
                                      "AnswerOk",
                                      "AnswerFail",
                                      "Wake",
                                      "ActivateShowingLast",
                                      "ActivateShowingNone",
                                      "Dismiss",
                                      "Pass300",
                                      "Pass1100"};
        trace_ += std::string(" ") + names[event];
        NotificationPacer::Action action;
        switch (event) {
        case Ready:
            if (ready_) return false;
            ready_ = true;
            action = pacer_.Ready(now_);
            break;
        case ArriveA:
        case ArriveB:
        case ArriveC: {
            std::string name(1, static_cast<char>('a' + (event - ArriveA)));
            Sender& sender = senders_[name];
            std::vector<std::string> before = pacer_.Senders();
            bool fresh = std::find(before.begin(), before.end(), name) == before.end() && before.size() < Standing &&
                         ready_ && !inFlight_;
            sender = Sender{sender.newest + 1, ++arrivals_, false, std::nullopt};
            // The rule: the most recent writers hold the places; a further
            // one takes the place of the one who wrote longest ago.
            holders_.erase(std::remove(holders_.begin(), holders_.end(), name), holders_.end());
            holders_.insert(holders_.begin(), name);
            if (holders_.size() > Standing) holders_.pop_back();
            last_ = name;
            action = pacer_.Arrived(name, Text(name, sender.newest), now_);
            if (fresh) Expect(action.post.has_value(), "a new sender with a free place is notified at once");
            break;
        }
        case AnswerOk:
        case AnswerFail: {
            if (!inFlight_) return false;
            NotificationPacer::Post post = *std::exchange(inFlight_, std::nullopt);
            std::uint32_t id = 0;
            if (event == AnswerOk) {
                id = desktop_.count(post.replaces) ? post.replaces : nextId_++;
                if (desktop_.count(id) && updatedAt_.count(id))
                    Expect(postedAt_ - updatedAt_[id] >= NotificationPacer::Interval, "updated at most once a second");
                updatedAt_[id] = postedAt_;
                desktop_[id] = Shown{post.sender, Number(post.text)};
                staleAfterFailure_.erase(id);
            } else {
                senders_[post.sender].failed = Number(post.text);
                if (post.replaces != 0) staleAfterFailure_.insert(post.replaces);
            }
            action = pacer_.Answered(id, now_);
            break;
        }
        case Wake:
            if (!wakeAt_) return false;
            now_ = std::max(now_, *wakeAt_);
            wakeAt_.reset();
            action = pacer_.Woken(now_);
            break;
        case ActivateShowingLast:
        case ActivateShowingNone: {
            std::optional<std::string> shown;
            if (event == ActivateShowingLast && !last_.empty()) shown = last_;
            if (shown) Gone(*shown);
            std::map<std::uint32_t, Shown> before = desktop_;
            action = pacer_.Activated(shown, now_);
            for (std::uint32_t id : action.close)
                Expect(before.count(id) && shown && before[id].sender == *shown,
                       "only the shown sender's is withdrawn");
            break;
        }
        case Dismiss: {
            if (desktop_.empty()) return false;
            auto [id, shown] = *desktop_.begin();
            desktop_.erase(id);
            Sender& sender = senders_[shown.sender];
            if (shown.text == sender.newest) Gone(shown.sender);
            action = pacer_.Closed(id, now_);
            break;
        }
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
        Carry(action);
        ++walked;
        return true;
    }

    void Carry(const NotificationPacer::Action& action)
    {
        for (std::uint32_t id : action.close) {
            Expect(desktop_.count(id) == 1, "a withdrawal of a notification that stands");
            desktop_.erase(id);
            staleAfterFailure_.erase(id);
        }
        if (action.post) {
            Expect(ready_, "no post before the service is known");
            Expect(!inFlight_, "one call at a time");
            const Sender& sender = senders_[action.post->sender];
            Expect(action.post->text == Text(action.post->sender, sender.newest), "a post carries the newest message");
            for (const auto& [id, shown] : desktop_)
                Expect(shown.sender != action.post->sender || shown.text != sender.newest, "a post has something new");
            inFlight_ = action.post;
            postedAt_ = now_;
            if (draining_)
                Expect(now_ <= drainFrom_ + NotificationPacer::Interval, "the newest is notified within a second");
        }
        if (action.wakeAt) {
            Expect(*action.wakeAt > now_, "a wake-up in the future");
            wakeAt_ = action.wakeAt;
        }
    }

    void Check()
    {
        std::string violation = pacer_.Violation(now_);
        Expect(violation.empty(), violation.c_str());
        Expect(desktop_.size() <= Standing, "at most as many notifications as places");
        std::map<std::string, int> perSender;
        // After a failed call, whether the service shows the old message or
        // none is not known: such a notification is not counted.
        for (const auto& [id, shown] : desktop_)
            if (!staleAfterFailure_.count(id)) ++perSender[shown.sender];
        for (const auto& [name, count] : perSender) Expect(count == 1, "one notification a sender");
        if (!inFlight_)
            for (const auto& [id, shown] : desktop_)
                Expect(!(senders_[shown.sender].gone && shown.text == senders_[shown.sender].newest),
                       "a withdrawn message left on the desktop");
    }

    // With the service answering and the timer firing, what waits goes out:
    // each sender that holds a place (the most recent writers, not counting
    // those whose newest was withdrawn) finds its newest on the desktop.
    void Drain()
    {
        if (failed) return;
        draining_ = true;
        drainFrom_ = now_;
        if (!ready_) Apply(Ready);
        for (int round = 0; round < 12 && (inFlight_ || wakeAt_); ++round) {
            Apply(inFlight_ ? AnswerOk : Wake);
            Check();
        }
        for (const std::string& name : holders_) {
            const Sender& sender = senders_[name];
            if (sender.failed == sender.newest) continue;
            bool standing = std::any_of(desktop_.begin(), desktop_.end(), [&](const auto& entry) {
                return entry.second.sender == name && entry.second.text == sender.newest;
            });
            if (!standing)
                for (const auto& [id, shown] : desktop_)
                    trace_ += " [" + std::to_string(id) + ":" + Text(shown.sender, shown.text) + "]";
            Expect(standing, "a sender's newest message is left unnotified");
        }
    }

    void Gone(const std::string& name)
    {
        senders_[name].gone = true;
        holders_.erase(std::remove(holders_.begin(), holders_.end(), name), holders_.end());
    }

    static std::string Text(const std::string& sender, int number) { return sender + std::to_string(number); }
    static int Number(const std::string& text) { return std::stoi(text.substr(1)); }

    // One report per walk is enough to find the order that broke.
    void Expect(bool condition, const char* what)
    {
        if (!condition && !failed) {
            ADD_FAILURE() << what << " after" << trace_;
            failed = true;
        }
    }

    NotificationPacer pacer_{Standing};
    bool ready_ = false;
    Clock::time_point now_{std::chrono::hours(1)};
    std::optional<Clock::time_point> wakeAt_;
    std::optional<NotificationPacer::Post> inFlight_;
    Clock::time_point postedAt_{};
    std::map<std::uint32_t, Shown> desktop_;  // what the service shows, by id
    std::map<std::uint32_t, Clock::time_point> updatedAt_;
    std::set<std::uint32_t> staleAfterFailure_;
    std::uint32_t nextId_ = 1;
    std::map<std::string, Sender> senders_;
    std::vector<std::string> holders_;  // who holds a place, most recent writer first
    std::string last_;                  // the sender of the newest connection, which the window shows
    long arrivals_ = 0;
    bool draining_ = false;
    std::string trace_;
    Clock::time_point drainFrom_{};
};

// The sanitizer builds, slower by far, walk one event less.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int Depth = 5;
#else
constexpr int Depth = 6;
#endif

TEST(NotificationPacer, EveryOrderOfEventsUpToABound)
{
    PacerWalk().Walk(Depth);
    std::printf("walked %ld steps\n", PacerWalk::walked);
    EXPECT_GT(PacerWalk::walked, Depth == 6 ? 500000 : 50000);
}

}  // namespace
