// The worker pool's decisions, driven through every order of events up to a
// bound and through long random runs. A model of the threads and the network
// around the pool carries its actions out the way the server does and checks,
// after every step, the pool's own invariants and what the server promises:
// no connection waits while a worker idles for longer than a tick, every
// accepted connection is handled exactly once, silent connections are given
// up only for waiting ones and the longest silent first, an idle dispatch
// thread sleeps with no time limit, and after close every thread ends.
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using std::chrono::milliseconds;
using Action = WorkerPool::Action;
using Turn = WorkerPool::Turn;

struct Bounds {
    std::size_t workers;
    int connections;  // that arrive, in all
    int time;         // last moment, in ms
    int failedStart;  // the n-th thread start fails (0: none)
    int throwing;     // handlers that may throw
};

WorkerPool::Settings SmallSettings(std::size_t workers)
{
    WorkerPool::Settings settings;
    settings.maxWorkers = workers;
    settings.leaderlessTick = milliseconds(1);
    settings.silentPeerLimit = milliseconds(2);
    settings.giveUpGrace = milliseconds(1);
    settings.startRetry = milliseconds(3);
    return settings;
}

// The server's threads and its network, as far as the pool can tell them
// apart, carrying out its actions like the threaded server does.
class Model {
public:
    enum class Thread { Runnable, Idle, Leading, Serving, Exited };
    enum class Event {
        Arrive,
        WorkerRuns,
        IdleWakes,
        Accept,
        LeaderStops,
        PeerWrites,
        HandlerReturns,
        HandlerThrows,
        DispatcherRuns,
        TimePasses,
        Stop,
        ShutListener,
        TearDown
    };
    struct Step {
        Event event;
        std::size_t index = 0;
    };

    Model(const Bounds& bounds, const WorkerPool::Settings& settings)
        : bounds_(bounds), settings_(settings), pool_(settings)
    {
        WorkerPool::Actions actions;
        pool_.Open(At(), actions);
        Carry(actions);
    }

    std::vector<Step> Enabled() const
    {
        std::vector<Step> steps;
        if (arrived_ < bounds_.connections && !listenerShut_) steps.push_back({Event::Arrive});
        for (std::size_t k = 0; k < threads_.size(); ++k) {
            switch (threads_[k]) {
            case Thread::Runnable:
                steps.push_back({Event::WorkerRuns, k});
                break;
            case Thread::Idle:
                if (pool_.WorkerAsked(k)) steps.push_back({Event::IdleWakes, k});
                break;
            case Thread::Leading:
                if (queued_ > 0) steps.push_back({Event::Accept, k});
                if (stopSignal_) steps.push_back({Event::LeaderStops, k});
                break;
            case Thread::Serving:
                if (!wrote_.count(serving_[k])) steps.push_back({Event::PeerWrites, k});
                if (HandlerCanReturn(k)) {
                    steps.push_back({Event::HandlerReturns, k});
                    if (thrown_ < bounds_.throwing) steps.push_back({Event::HandlerThrows, k});
                }
                break;
            case Thread::Exited:
                break;
            }
        }
        if (DispatcherRunnable()) steps.push_back({Event::DispatcherRuns});
        if (now_ < bounds_.time && !SomethingRunnable()) steps.push_back({Event::TimePasses});
        if (!stopped_) steps.push_back({Event::Stop});
        if (stopped_ && !listenerShut_) steps.push_back({Event::ShutListener});
        if (listenerShut_ && !tornDown_) steps.push_back({Event::TearDown});
        return steps;
    }

    void Apply(const Step& step)
    {
        WorkerPool::Actions actions;
        std::size_t k = step.index;
        switch (step.event) {
        case Event::Arrive:
            ++arrived_;
            ++queued_;
            break;
        case Event::WorkerRuns:
        case Event::IdleWakes:
        case Event::LeaderStops:
            Become(k, pool_.WorkerReady(k, At(), actions));
            break;
        case Event::Accept: {
            --queued_;
            WorkerPool::ConnectionId id = pool_.Accepted(k, At(), actions);
            Expect(!acceptedAt_.count(id), "a connection id was given twice");
            acceptedAt_[id] = now_;
            acceptedSinceLook_ = true;
            serving_[k] = id;
            threads_[k] = Thread::Serving;
            break;
        }
        case Event::PeerWrites:
            wrote_.insert(serving_[k]);
            break;
        case Event::HandlerReturns:
        case Event::HandlerThrows: {
            bool healthy = step.event == Event::HandlerReturns;
            if (!healthy) ++thrown_;
            WorkerPool::ConnectionId id = serving_[k];
            Expect(++handled_[id] == 1, "a handler ran twice for one connection");
            Become(k, pool_.HandlerDone(k, healthy, At(), actions));
            break;
        }
        case Event::DispatcherRuns:
            RunDispatcher(actions);
            break;
        case Event::TimePasses:
            ++now_;
            break;
        case Event::Stop:
            stopped_ = true;
            pool_.Stop(actions);
            break;
        case Event::ShutListener:
            listenerShut_ = true;
            queued_ = 0;  // the queued connections are reset
            break;
        case Event::TearDown:
            tornDown_ = true;
            break;
        }
        Carry(actions);
        CheckAfterStep();
    }

    // Called when no step is enabled: everything has been closed and torn
    // down (closing is always enabled until it happened), so every thread
    // must have ended and every accepted connection been handled once.
    void CheckEnd()
    {
        for (std::size_t k = 0; k < threads_.size(); ++k)
            Expect(threads_[k] == Thread::Exited, "a worker never ends after close");
        Expect(dispatcherExited_, "the dispatch thread never ends after close");
        for (auto& [id, at] : acceptedAt_) Expect(handled_[id] == 1, "an accepted connection was never handled");
    }

    const std::string& Violation() const { return violation_; }

    std::string Key() const
    {
        std::ostringstream key;
        key << now_ << '|' << arrived_ << '|' << queued_ << '|' << pool_.Describe(Origin()) << '|';
        for (std::size_t k = 0; k < threads_.size(); ++k)
            key << static_cast<int>(threads_[k]) << ':' << serving_[k] << ',';
        key << '|' << dispatcher_.listen << ',' << (dispatcher_.until ? (*dispatcher_.until - Origin()).count() : -1)
            << ',' << dispatcherAwake_ << dispatcherExited_ << wakeSignal_ << stopSignal_ << stopped_ << listenerShut_
            << tornDown_ << thrown_ << starts_ << acceptedSinceLook_ << '|' << waitingSince_ << '|';
        for (auto id : wrote_) key << id << ',';
        key << '|';
        for (auto id : readEnded_) key << id << ',';
        return key.str();
    }

    std::string Describe() const
    {
        std::ostringstream text;
        text << "t=" << now_ << " queued=" << queued_ << " " << pool_.Describe(Origin()) << " threads:";
        static const char* names[] = {"runnable", "idle", "leading", "serving", "exited"};
        for (auto thread : threads_) text << ' ' << names[static_cast<int>(thread)];
        return text.str();
    }

    int Now() const { return now_; }
    bool PoolFull() const { return pool_.PoolFull(); }
    std::size_t GivenUp() const { return givenUp_.size(); }

private:
    static WorkerPool::TimePoint Origin() { return WorkerPool::TimePoint{}; }
    WorkerPool::TimePoint At() const { return Origin() + milliseconds(now_); }

    void Expect(bool condition, const char* what)
    {
        if (!condition && violation_.empty()) violation_ = what;
    }

    void Become(std::size_t k, Turn turn)
    {
        threads_[k] = turn == Turn::Lead ? Thread::Leading : turn == Turn::Idle ? Thread::Idle : Thread::Exited;
    }

    bool HandlerCanReturn(std::size_t k) const
    {
        WorkerPool::ConnectionId id = serving_[k];
        return wrote_.count(id) || readEnded_.count(id) || tornDown_;
    }

    bool DispatcherRunnable() const
    {
        if (dispatcherExited_) return false;
        if (dispatcherAwake_ || wakeSignal_) return true;
        if (dispatcher_.until && *dispatcher_.until <= At()) return true;
        return dispatcher_.listen && (queued_ > 0 || listenerShut_);
    }

    // Time passes only while every thread waits for something.
    bool SomethingRunnable() const
    {
        for (std::size_t k = 0; k < threads_.size(); ++k) {
            if (threads_[k] == Thread::Runnable) return true;
            if (threads_[k] == Thread::Idle && pool_.WorkerAsked(k)) return true;
            if (threads_[k] == Thread::Leading && (queued_ > 0 || stopSignal_)) return true;
        }
        return DispatcherRunnable();
    }

    // One turn of the dispatch loop, as the server runs it under its lock.
    void RunDispatcher(WorkerPool::Actions& actions)
    {
        wakeSignal_ = false;
        if (!dispatcherAwake_ && dispatcher_.listen && listenerShut_) pool_.Stop(actions);
        dispatcherAwake_ = false;
        if (pool_.Stopping()) {
            dispatcherExited_ = true;
            return;
        }
        lookWaiting_ = 0;
        if (pool_.WantsPeerStates()) {
            lookWaiting_ = static_cast<std::size_t>(queued_);
            if (lookWaiting_ > 0)
                for (auto id : pool_.Silent())
                    if (wrote_.count(id)) pool_.PeerReadable(id);
        }
        pool_.Look(At(), lookWaiting_, actions);
        Carry(actions);
        dispatcher_ = pool_.DispatcherSleeps();
        // One tick after a step-down is allowed; then nothing.
        bool idle = queued_ == 0 && pool_.Held() == 0 && !stopped_ && !acceptedSinceLook_ &&
                    std::any_of(threads_.begin(), threads_.end(), [](Thread t) { return t == Thread::Leading; });
        Expect(!idle || dispatcher_ == WorkerPool::Wait{}, "an idle dispatch thread sleeps with a time limit");
        acceptedSinceLook_ = false;
    }

    void Carry(WorkerPool::Actions& actions)
    {
        for (std::size_t i = 0; i < actions.size(); ++i) {
            Action action = actions[i];
            std::size_t k = action.id;
            switch (action.kind) {
            case Action::StartWorker:
                if (threads_.size() <= k) {
                    threads_.resize(k + 1, Thread::Exited);
                    serving_.resize(k + 1, 0);
                }
                Expect(threads_[k] == Thread::Exited, "a worker is started in the place of a live one");
                if (++starts_ == bounds_.failedStart) {
                    pool_.WorkerStartFailed(k, At(), actions);
                    failedAt_ = now_;
                } else {
                    threads_[k] = Thread::Runnable;
                }
                break;
            case Action::WakeWorker:
                Expect(threads_.at(k) == Thread::Idle, "a worker that is not idle is woken");
                break;
            case Action::WakeDispatcher:
                wakeSignal_ = true;
                break;
            case Action::Stop:
                stopSignal_ = true;
                wakeSignal_ = true;
                break;
            case Action::GiveUp:
                CheckGiveUp(action.id);
                givenUp_.insert(action.id);
                break;
            case Action::EndRead:
                Expect(givenUp_.count(action.id) && !readEnded_.count(action.id),
                       "a read is ended on a connection not given up, or twice");
                readEnded_.insert(action.id);
                break;
            }
        }
        actions.clear();
    }

    std::vector<WorkerPool::ConnectionId> HeldIds() const
    {
        std::vector<WorkerPool::ConnectionId> held;
        for (std::size_t k = 0; k < threads_.size(); ++k)
            if (threads_[k] == Thread::Serving) held.push_back(serving_[k]);
        return held;
    }

    // Given up only while every worker serves and someone waits, one for
    // each waiting connection, silent for the limit, the longest silent first.
    void CheckGiveUp(WorkerPool::ConnectionId id)
    {
        std::vector<WorkerPool::ConnectionId> held = HeldIds();
        Expect(held.size() == bounds_.workers, "a connection is given up while a worker is free");
        Expect(lookWaiting_ > 0, "a connection is given up while nobody waits");
        std::size_t leaving = 1;
        for (auto other : held) leaving += givenUp_.count(other);
        Expect(leaving <= lookWaiting_, "more connections are given up than wait");
        Expect(!wrote_.count(id), "a connection whose peer wrote is given up");
        Expect(milliseconds(now_ - acceptedAt_.at(id)) >= settings_.silentPeerLimit,
               "a connection is given up before the limit");
        for (auto other : held) {
            if (other == id || givenUp_.count(other) || wrote_.count(other)) continue;
            Expect(acceptedAt_.at(other) > acceptedAt_.at(id) ||
                       (acceptedAt_.at(other) == acceptedAt_.at(id) && other > id),
                   "a younger silent connection is given up before an older one");
        }
    }

    void CheckAfterStep()
    {
        std::string violation = pool_.Violation();
        if (!violation.empty()) Expect(false, "pool invariant");
        if (!violation.empty() && poolViolation_.empty()) poolViolation_ = violation;
        Expect(HeldIds().size() <= bounds_.workers, "more connections held than workers");

        // A connection waits, a place is free, and no worker is at the socket.
        bool starving = !stopped_ && queued_ > 0 && HeldIds().size() < bounds_.workers &&
                        std::none_of(threads_.begin(), threads_.end(), [](Thread t) { return t == Thread::Leading; });
        if (!starving) {
            waitingSince_ = -1;
        } else {
            if (waitingSince_ < 0) waitingSince_ = now_;
            auto bound = settings_.leaderlessTick;
            if (failedAt_ >= 0) bound = std::max(bound, milliseconds(failedAt_ - waitingSince_) + settings_.startRetry);
            Expect(milliseconds(now_ - waitingSince_) <= bound,
                   "a connection waits while a worker is free for longer than a tick");
        }
    }

public:
    const std::string& PoolViolation() const { return poolViolation_; }

private:
    Bounds bounds_;
    WorkerPool::Settings settings_;
    WorkerPool pool_;
    int now_ = 0;
    int arrived_ = 0;
    int queued_ = 0;
    bool stopped_ = false, listenerShut_ = false, tornDown_ = false;
    std::vector<Thread> threads_;
    std::vector<WorkerPool::ConnectionId> serving_;
    WorkerPool::Wait dispatcher_;
    bool dispatcherAwake_ = true;  // its first look comes as it starts
    bool dispatcherExited_ = false;
    bool wakeSignal_ = false, stopSignal_ = false;
    std::size_t lookWaiting_ = 0;
    bool acceptedSinceLook_ = false;
    int thrown_ = 0, starts_ = 0, failedAt_ = -1;
    int waitingSince_ = -1;
    std::set<WorkerPool::ConnectionId> wrote_, givenUp_, readEnded_;
    std::map<WorkerPool::ConnectionId, int> acceptedAt_, handled_;
    std::string violation_, poolViolation_;
};

struct Exploration {
    std::size_t states = 0;
    std::size_t transitions = 0;
    std::string failure;  // the first violation, with the steps that led to it
};

Exploration ExploreAll(const Bounds& bounds)
{
    Exploration result;
    const Model start(bounds, SmallSettings(bounds.workers));
    // Each state reached keeps only the step that led to it; the way to a
    // failure is replayed from the start to describe it.
    struct Reached {
        std::size_t parent;
        Model::Step step;
    };
    std::vector<Reached> reached{{0, {}}};
    auto trail = [&](std::size_t node, const Model::Step& last) {
        std::vector<Model::Step> steps{last};
        for (; node != 0; node = reached[node].parent) steps.push_back(reached[node].step);
        std::ostringstream text;
        Model replay = start;
        for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
            replay.Apply(*step);
            text << "\n  " << replay.Describe();
        }
        return text.str();
    };

    std::unordered_set<std::string> seen{start.Key()};
    std::vector<std::pair<Model, std::size_t>> stack{{start, 0}};
    while (!stack.empty() && result.failure.empty()) {
        auto [model, node] = std::move(stack.back());
        stack.pop_back();
        ++result.states;
        std::vector<Model::Step> steps = model.Enabled();
        if (steps.empty()) {
            model.CheckEnd();
            if (!model.Violation().empty()) result.failure = model.Violation() + " at " + model.Describe();
        }
        for (const auto& step : steps) {
            Model next = model;
            next.Apply(step);
            ++result.transitions;
            if (!next.Violation().empty()) {
                result.failure = next.Violation() + " " + next.PoolViolation() + trail(node, step);
                break;
            }
            if (seen.insert(next.Key()).second) {
                reached.push_back({node, step});
                stack.emplace_back(std::move(next), reached.size() - 1);
            }
        }
    }
    return result;
}

class EveryOrder : public ::testing::TestWithParam<Bounds> {};

TEST_P(EveryOrder, KeepsEveryPromise)
{
    Exploration result = ExploreAll(GetParam());
    std::printf("explored %zu states, %zu transitions\n", result.states, result.transitions);
    EXPECT_EQ(result.failure, "");
    EXPECT_GT(result.states, 1000u) << "the bound explores almost nothing";
}

// Two workers make the pool full with two connections; three arrivals make
// one wait behind them; the clock runs past the limit and a grace. The
// sanitizer builds, slower by far, check the same rules over smaller bounds.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

INSTANTIATE_TEST_SUITE_P(Bounded, EveryOrder,
                         ::testing::Values(Bounds{2, Sanitized ? 3 : 5, 3, 0, 0},  // the turn-taking and the give-ups
                                           Bounds{2, 3, Sanitized ? 4 : 5, 0, 0},  // longer, past a grace
                                           Bounds{2, Sanitized ? 2 : 3, 3, 0, 1},  // a handler that throws
                                           Bounds{2, 2, 5, 1, 0},                  // the first thread cannot start
                                           Bounds{3, 3, 4, 2, 0}),                 // a later one cannot
                         [](const auto& info) {
                             const Bounds& b = info.param;
                             return "Workers" + std::to_string(b.workers) + "Connections" +
                                    std::to_string(b.connections) + "Time" + std::to_string(b.time) + "FailedStart" +
                                    std::to_string(b.failedStart) + "Throwing" + std::to_string(b.throwing);
                         });

// What the peers, the clock and the server's owner do, as opposed to the
// server's own threads.
bool External(const Model::Step& step)
{
    switch (step.event) {
    case Model::Event::Arrive:
    case Model::Event::PeerWrites:
    case Model::Event::TimePasses:
    case Model::Event::Stop:
    case Model::Event::ShutListener:
    case Model::Event::TearDown:
        return true;
    default:
        return false;
    }
}

// Ten workers, many connections, most of them silent for long: the pool
// fills, connections wait, silent ones are given up; closed near the end.
TEST(WorkerPoolRandomRuns, KeepEveryPromiseOverLongRuns)
{
    constexpr unsigned Seed = 20261217;
    std::printf("seed %u\n", Seed);
    std::mt19937 random(Seed);
    std::size_t steps = 0, fullPool = 0, givenUp = 0;
    const int runs = Sanitized ? 40 : 200;
    for (int run = 0; run < runs; ++run) {
        Bounds bounds{10, 60, 300, run % 4 == 3 ? 5 : 0, 3};
        WorkerPool::Settings settings = SmallSettings(bounds.workers);
        settings.silentPeerLimit = milliseconds(20);
        settings.giveUpGrace = milliseconds(5);
        Model model(bounds, settings);
        for (int step = 0;; ++step) {
            ASSERT_LT(step, 100'000) << "run " << run << " never ends";
            std::vector<Model::Step> enabled = model.Enabled();
            if (enabled.empty()) {
                model.CheckEnd();
                break;
            }
            // The threads are quick and the network slow: the threads'
            // steps mostly come first, the peers' at quiet moments. Peers
            // arrive faster than they write, so the pool fills and silent
            // ones are given up; closing waits for the end of the clock.
            bool busy = std::any_of(enabled.begin(), enabled.end(), [](const Model::Step& s) { return !External(s); });
            bool thread = busy && random() % 20 != 0;
            std::vector<double> weights;
            for (const auto& s : enabled) {
                double weight = 0;
                if (External(s) != thread) {
                    switch (s.event) {
                    case Model::Event::Arrive:
                        weight = 4;
                        break;
                    case Model::Event::PeerWrites:
                        weight = 0.2;
                        break;
                    case Model::Event::TimePasses:
                        weight = 10;
                        break;
                    case Model::Event::Stop:
                        weight = model.Now() >= bounds.time ? 10 : 0;
                        break;
                    default:
                        weight = 10;
                        break;
                    }
                }
                weights.push_back(weight);
            }
            if (std::all_of(weights.begin(), weights.end(), [](double w) { return w == 0; }))
                std::fill(weights.begin(), weights.end(), 1.0);
            std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
            model.Apply(enabled[pick(random)]);
            ++steps;
            fullPool += model.PoolFull();
            ASSERT_EQ(model.Violation(), "") << model.PoolViolation() << " seed " << Seed << " run " << run << " step "
                                             << step << ": " << model.Describe();
        }
        ASSERT_EQ(model.Violation(), "") << "seed " << Seed << " run " << run;
        givenUp += model.GivenUp();
    }
    std::printf("%zu steps, %zu with every worker serving, %zu connections given up\n", steps, fullPool, givenUp);
    EXPECT_GT(fullPool, steps / 10) << "the runs hardly ever fill the pool";
    EXPECT_GT(givenUp, static_cast<std::size_t>(runs)) << "the runs hardly ever give a silent connection up";
}

}  // namespace
