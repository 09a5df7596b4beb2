// The worker pool's decisions, driven through every order of events up to a
// bound and through long random runs. A model of the threads, the listen
// queue and the peers around the pool has the server's own CarryOut carry
// its actions out, and checks after every step the pool's own invariants and
// what the server promises: no connection waits while a worker idles for
// longer than a tick, every connection handed to a worker is handled exactly
// once, silent connections are given up only for watched ones with bytes
// and the longest silent first, silence counts from arrival, a connection
// with bytes that waits is served within a tick of a place being free or a
// silent holder passing the limit, an idle dispatch thread sleeps with no
// time limit, and after close every thread ends, destroyed or not.
#include "decisions/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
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
    std::size_t watched = 2;
    int sources = 1;      // peer k comes from source k % sources
    bool destroy = true;  // else the server is closed and never destroyed
};

WorkerPool::Settings SmallSettings(const Bounds& bounds)
{
    WorkerPool::Settings settings;
    settings.maxWorkers = bounds.workers;
    settings.leaderlessTick = milliseconds(1);
    settings.silentPeerLimit = milliseconds(2);
    settings.giveUpGrace = milliseconds(1);
    settings.startRetry = milliseconds(3);
    settings.maxWatched = bounds.watched;
    return settings;
}

// The server's threads, its listen queue and its peers, as far as the pool
// can tell them apart. The server's own CarryOut carries the pool's actions
// out through this model's PoolShell.
class Model : private PoolShell {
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
    enum class Where { Queued, Watched, Held, Closed };
    struct Peer {
        WorkerPool::Source source = 0;
        Where where = Where::Queued;
        bool wrote = false;
        WorkerPool::ConnectionId id = 0;
    };

    Model(const Bounds& bounds, const WorkerPool::Settings& settings)
        : bounds_(bounds), settings_(settings), pool_(settings)
    {
        WorkerPool::Actions actions;
        pool_.Open(At(), actions);
        Carry(actions);
    }
    Model(const Model&) = default;
    Model(Model&&) = default;
    Model& operator=(const Model&) = delete;
    Model& operator=(Model&&) = delete;
    ~Model() override = default;

    std::vector<Step> Enabled() const
    {
        std::vector<Step> steps;
        if (static_cast<int>(peers_.size()) < bounds_.connections && !listenerShut_) steps.push_back({Event::Arrive});
        for (std::size_t k = 0; k < threads_.size(); ++k) {
            switch (threads_[k]) {
            case Thread::Runnable:
                steps.push_back({Event::WorkerRuns, k});
                break;
            case Thread::Idle:
                if (pool_.WorkerAsked(k)) steps.push_back({Event::IdleWakes, k});
                break;
            case Thread::Leading:
                if (!queue_.empty()) steps.push_back({Event::Accept, k});
                if (stopSignal_) steps.push_back({Event::LeaderStops, k});
                break;
            case Thread::Serving:
                if (HandlerCanReturn(k)) {
                    steps.push_back({Event::HandlerReturns, k});
                    if (thrown_ < bounds_.throwing) steps.push_back({Event::HandlerThrows, k});
                }
                break;
            case Thread::Exited:
                break;
            }
        }
        for (std::size_t p = 0; p < peers_.size(); ++p)
            if (!peers_[p].wrote && peers_[p].where != Where::Closed) steps.push_back({Event::PeerWrites, p});
        if (DispatcherRunnable()) steps.push_back({Event::DispatcherRuns});
        if (now_ < bounds_.time && !SomethingRunnable()) steps.push_back({Event::TimePasses});
        if (!stopped_) steps.push_back({Event::Stop});
        if (stopped_ && !listenerShut_) steps.push_back({Event::ShutListener});
        if (bounds_.destroy && listenerShut_ && !tornDown_) steps.push_back({Event::TearDown});
        return steps;
    }

    void Apply(const Step& step)
    {
        WorkerPool::Actions actions;
        std::size_t k = step.index;
        switch (step.event) {
        case Event::Arrive:
            queue_.push_back(peers_.size());
            peers_.push_back({static_cast<WorkerPool::Source>(peers_.size() % bounds_.sources)});
            break;
        case Event::WorkerRuns:
        case Event::IdleWakes:
        case Event::LeaderStops:
            Become(k, pool_.WorkerReady(k, At(), actions));
            break;
        case Event::Accept: {
            std::size_t p = queue_.front();  // the kernel's queue is first in, first out
            queue_.pop_front();
            WorkerPool::ConnectionId id = pool_.Accepted(k, peers_[p].source, At(), actions);
            Arrived(id, p, Where::Held);
            acceptedSinceLook_ = true;
            serving_[k] = id;
            threads_[k] = Thread::Serving;
            took_ = true;
            break;
        }
        case Event::PeerWrites:
            peers_[k].wrote = true;
            break;
        case Event::HandlerReturns:
        case Event::HandlerThrows: {
            bool healthy = step.event == Event::HandlerReturns;
            if (!healthy) ++thrown_;
            WorkerPool::ConnectionId id = serving_[k];
            Expect(++handled_[id] == 1, "a handler ran twice for one connection");
            PeerOf(id).where = Where::Closed;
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
            for (std::size_t p : queue_) peers_[p].where = Where::Closed;  // reset by the kernel
            queue_.clear();
            break;
        case Event::TearDown:
            tornDown_ = true;
            break;
        }
        Carry(actions);
        CheckAfterStep();
    }

    // Called when no step is enabled: everything has been closed (closing is
    // always enabled until it happened) and, if the bounds say so, torn
    // down: every thread must have ended, every connection handed to a
    // worker been handled once, and nothing be left watched.
    void CheckEnd()
    {
        for (std::size_t k = 0; k < threads_.size(); ++k)
            Expect(threads_[k] == Thread::Exited, "a worker never ends after close");
        Expect(dispatcherExited_, "the dispatch thread never ends after close");
        for (auto& [id, p] : peerOf_)
            if (served_.count(id)) Expect(handled_[id] == 1, "a connection handed to a worker was never handled");
        for (const auto& peer : peers_) Expect(peer.where == Where::Closed, "a connection is left open after close");
    }

    const std::string& Violation() const { return violation_; }

    std::string Key() const
    {
        std::ostringstream key;
        key << now_ << '|' << pool_.Describe(Origin()) << '|';
        for (std::size_t p : queue_) key << p << ',';
        key << '|';
        for (const auto& peer : peers_) key << static_cast<int>(peer.where) << peer.wrote << peer.id << ',';
        key << '|';
        for (std::size_t k = 0; k < threads_.size(); ++k)
            key << static_cast<int>(threads_[k]) << ':' << serving_[k] << ',';
        key << '|' << dispatcher_.listen << dispatcher_.watch << ','
            << (dispatcher_.until ? (*dispatcher_.until - Origin()).count() : -1) << ',' << dispatcherAwake_
            << dispatcherExited_ << wakeSignal_ << stopSignal_ << stopped_ << listenerShut_ << tornDown_ << endHeld_
            << thrown_ << starts_ << acceptedSinceLook_ << '|' << waitingSince_ << '|' << mustGiveUpSince_ << '|';
        for (auto id : readEnded_) key << id << ',';
        return key.str();
    }

    std::string Describe() const
    {
        std::ostringstream text;
        text << "t=" << now_ << " queue=" << queue_.size() << " starving:" << waitingSince_ << " "
             << pool_.Describe(Origin()) << " threads:";
        static const char* names[] = {"runnable", "idle", "leading", "serving", "exited"};
        for (auto thread : threads_) text << ' ' << names[static_cast<int>(thread)];
        text << " wrote:";
        for (const auto& peer : peers_)
            if (peer.wrote) text << " #" << peer.id;
        return text.str();
    }

    int Now() const { return now_; }
    bool PoolFull() const { return pool_.PoolFull(); }
    std::size_t GivenUp() const { return givenUp_.size(); }
    std::size_t WatchedSeen() const { return watchedSeen_; }
    std::size_t Dropped() const { return dropped_; }
    const std::string& PoolViolation() const { return poolViolation_; }

private:
    static WorkerPool::TimePoint Origin() { return WorkerPool::TimePoint{}; }
    WorkerPool::TimePoint At() const { return Origin() + milliseconds(now_); }

    void Expect(bool condition, const char* what)
    {
        if (!condition && violation_.empty()) violation_ = what;
    }

    Peer& PeerOf(WorkerPool::ConnectionId id) { return peers_.at(peerOf_.at(id)); }
    const Peer& PeerOf(WorkerPool::ConnectionId id) const { return peers_.at(peerOf_.at(id)); }

    void Arrived(WorkerPool::ConnectionId id, std::size_t p, Where where)
    {
        Expect(!peerOf_.count(id), "a connection id was given twice");
        peerOf_[id] = p;
        arrivedAt_[id] = now_;
        peers_[p].id = id;
        peers_[p].where = where;
        if (where == Where::Held) served_.insert(id);
    }

    void Become(std::size_t k, Turn turn)
    {
        switch (turn) {
        case Turn::Lead:
            threads_[k] = Thread::Leading;
            break;
        case Turn::Serve: {
            WorkerPool::ConnectionId id = pool_.Serving(k);
            Expect(peerOf_.count(id) && PeerOf(id).where == Where::Watched,
                   "a worker serves a connection that was not watched");
            if (!peerOf_.count(id)) break;
            PeerOf(id).where = Where::Held;
            served_.insert(id);
            if (endHeld_) Expect(false, "a handler starts after the server closed");
            serving_[k] = id;
            threads_[k] = Thread::Serving;
            took_ = true;
            break;
        }
        case Turn::Idle:
            threads_[k] = Thread::Idle;
            break;
        case Turn::End:
            threads_[k] = Thread::Exited;
            break;
        }
    }

    bool HandlerCanReturn(std::size_t k) const
    {
        WorkerPool::ConnectionId id = serving_[k];
        return PeerOf(id).wrote || readEnded_.count(id) || endHeld_ || tornDown_;
    }

    // A watched connection whose peer wrote and that the dispatch thread has
    // not yet been told of wakes it.
    bool WatchedWrote() const
    {
        for (auto id : pool_.WatchedSilent())
            if (PeerOf(id).wrote) return true;
        return false;
    }

    bool DispatcherRunnable() const
    {
        if (dispatcherExited_) return false;
        if (dispatcherAwake_ || wakeSignal_) return true;
        if (dispatcher_.until && *dispatcher_.until <= At()) return true;
        if (dispatcher_.watch && WatchedWrote()) return true;
        return dispatcher_.listen && (!queue_.empty() || listenerShut_);
    }

    // Time passes only while every thread waits for something.
    bool SomethingRunnable() const
    {
        for (std::size_t k = 0; k < threads_.size(); ++k) {
            if (threads_[k] == Thread::Runnable) return true;
            if (threads_[k] == Thread::Idle && pool_.WorkerAsked(k)) return true;
            if (threads_[k] == Thread::Leading && (!queue_.empty() || stopSignal_)) return true;
        }
        return DispatcherRunnable();
    }

    // What the dispatch thread does under its lock between two sleeps, as
    // the server runs it: what its wait found, then a look.
    void RunDispatcher(WorkerPool::Actions& actions)
    {
        wakeSignal_ = false;
        if (!dispatcherAwake_ && dispatcher_.listen && listenerShut_) pool_.Stop(actions);
        Carry(actions);
        if (!dispatcherAwake_ && !pool_.Stopping()) {
            if (dispatcher_.watch)
                for (auto id : pool_.WatchedSilent()) {
                    if (!PeerOf(id).wrote) continue;
                    pool_.PeerReadable(id);
                    markedReadable_.insert(id);
                }
            while (dispatcher_.listen && !queue_.empty() && pool_.MayWatch()) {
                std::size_t p = queue_.front();
                queue_.pop_front();
                fullWhenWatched_ = pool_.WatchedCount() >= settings_.maxWatched;
                bool silentWatched = std::any_of(peers_.begin(), peers_.end(), [&](const Peer& peer) {
                    return peer.where == Where::Watched && !markedReadable_.count(peer.id);
                });
                Expect(!fullWhenWatched_ || silentWatched,
                       "a connection is accepted into a set full of connections with bytes");
                Arrived(pool_.Watched(peers_[p].source, At(), actions), p, Where::Watched);
                ++watchedSeen_;
                Carry(actions);
            }
        }
        dispatcherAwake_ = false;
        if (pool_.Stopping()) {
            dispatcherExited_ = true;
            return;
        }
        if (pool_.WantsPeerStates())
            for (auto id : pool_.Silent())
                if (PeerOf(id).wrote) pool_.PeerReadable(id);
        pool_.Look(At(), actions);
        Carry(actions);
        dispatcher_ = pool_.DispatcherSleeps();
        Expect(!dispatcher_.until || *dispatcher_.until > At(), "the dispatch thread would wake at once and spin");
        // One tick after a step-down is allowed; then nothing, even with
        // silent connections watched.
        bool idle = queue_.empty() && pool_.Held() == 0 && !stopped_ && !acceptedSinceLook_ &&
                    std::any_of(threads_.begin(), threads_.end(), [](Thread t) { return t == Thread::Leading; });
        Expect(!idle || dispatcher_ == WorkerPool::Wait{}, "an idle dispatch thread sleeps with a time limit");
        bool graceRuns = false;
        for (auto id : HeldIds()) graceRuns = graceRuns || (givenUp_.count(id) && !readEnded_.count(id));
        bool quietFull = PoolFull() && ReadyWatched() == 0 && !graceRuns && !stopped_ && !acceptedSinceLook_;
        Expect(!quietFull || !dispatcher_.until, "a dispatch thread among silent connections sleeps with a time limit");
        acceptedSinceLook_ = false;
    }

    void Carry(WorkerPool::Actions& actions) { CarryOut(pool_, actions, *this, At()); }

    // PoolShell: what the server's threads and sockets do.
    int StartWorker(WorkerPool::WorkerId k) override
    {
        if (threads_.size() <= k) {
            threads_.resize(k + 1, Thread::Exited);
            serving_.resize(k + 1, 0);
        }
        Expect(threads_[k] == Thread::Exited, "a worker is started in the place of a live one");
        if (++starts_ == bounds_.failedStart) {
            failedAt_ = now_;
            return 11;  // EAGAIN
        }
        threads_[k] = Thread::Runnable;
        return 0;
    }
    void WakeWorker(WorkerPool::WorkerId k) override
    {
        Expect(threads_.at(k) == Thread::Idle, "a worker that is not idle is woken");
        if (stopped_) return;  // then every idle one is woken
        // Idle workers are taken in turn: the first idle one from the place
        // after the one woken last, round the places there were then.
        std::size_t count = threads_.size();
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t next = (nextTurn_ + i) % count;
            if (threads_[next] != Thread::Idle) continue;
            Expect(next == k, "idle workers are not woken in turn");
            break;
        }
        nextTurn_ = (k + 1) % count;
    }
    void WakeDispatcher() override { wakeSignal_ = true; }
    void SignalStop() override
    {
        stopSignal_ = true;
        wakeSignal_ = true;
    }
    void GiveUp(WorkerPool::ConnectionId id) override
    {
        CheckGiveUp(id);
        givenUp_.insert(id);
        givenUpAt_[id] = now_;
    }
    void EndRead(WorkerPool::ConnectionId id) override
    {
        Expect(givenUp_.count(id) && !readEnded_.count(id), "a read is ended on a connection not given up, or twice");
        readEnded_.insert(id);
    }
    void Drop(WorkerPool::ConnectionId id) override
    {
        Peer& peer = PeerOf(id);
        Expect(peer.where == Where::Watched, "a connection that is not watched is dropped");
        if (!stopped_) CheckDrop(id);
        peer.where = Where::Closed;
        Expect(!peer.wrote || stopped_ || !markedReadable_.count(id), "a watched connection with bytes is dropped");
        ++dropped_;
    }
    void EndHeld() override { endHeld_ = true; }
    void Report(int) override {}

    std::size_t ReadyWatched() const
    {
        std::size_t ready = 0;
        for (const auto& peer : peers_) ready += peer.where == Where::Watched && peer.wrote;
        return ready;
    }

    std::vector<WorkerPool::ConnectionId> HeldIds() const
    {
        std::vector<WorkerPool::ConnectionId> held;
        for (std::size_t k = 0; k < threads_.size(); ++k)
            if (threads_[k] == Thread::Serving) held.push_back(serving_[k]);
        return held;
    }

    // Given up only while every worker serves and watched connections have
    // bytes, one for each, silent for the limit since it arrived, the
    // longest silent first.
    void CheckGiveUp(WorkerPool::ConnectionId id)
    {
        std::vector<WorkerPool::ConnectionId> held = HeldIds();
        Expect(held.size() == bounds_.workers, "a connection is given up while a worker is free");
        std::size_t ready = ReadyWatched();
        Expect(ready > 0, "a connection is given up while nobody with bytes waits");
        std::size_t leaving = 1;
        for (auto other : held) leaving += givenUp_.count(other) && !readEnded_.count(other);
        Expect(leaving <= ready, "more connections are given up than wait with bytes");
        Expect(!PeerOf(id).wrote, "a connection whose peer wrote is given up");
        Expect(milliseconds(now_ - arrivedAt_.at(id)) >= settings_.silentPeerLimit,
               "a connection is given up before it was silent for the limit since it arrived");
        for (auto other : held) {
            if (other == id || givenUp_.count(other) || PeerOf(other).wrote) continue;
            Expect(arrivedAt_.at(other) > arrivedAt_.at(id) ||
                       (arrivedAt_.at(other) == arrivedAt_.at(id) && other > id),
                   "a younger silent connection is given up before an older one");
        }
    }

    // Dropped only from a full set, to make room, the longest silent of the
    // source that holds the most.
    void CheckDrop(WorkerPool::ConnectionId id)
    {
        Expect(fullWhenWatched_, "a watched connection is dropped while the set has room");
        std::map<WorkerPool::Source, int> holds;
        for (const auto& peer : peers_)
            if (peer.where == Where::Watched || peer.where == Where::Held) ++holds[peer.source];
        const Peer& victim = PeerOf(id);
        for (const auto& peer : peers_) {
            if (peer.where != Where::Watched || peer.id == id || peer.wrote) continue;
            Expect(holds[peer.source] <= holds[victim.source], "a connection of a source holding fewer is dropped");
            if (peer.source == victim.source)
                Expect(arrivedAt_.at(peer.id) >= arrivedAt_.at(id),
                       "a younger connection of a source is dropped first");
        }
    }

    void CheckAfterStep()
    {
        std::string violation = pool_.Violation();
        if (!violation.empty()) Expect(false, "pool invariant");
        if (!violation.empty() && poolViolation_.empty()) poolViolation_ = violation;
        std::vector<WorkerPool::ConnectionId> held = HeldIds();
        Expect(held.size() <= bounds_.workers, "more connections held than workers");

        auto bound = settings_.leaderlessTick;
        // A connection waits (queued or watched), a place is free, and no
        // worker is at the socket or on its way to take it.
        bool waits = !queue_.empty() ||
                     std::any_of(peers_.begin(), peers_.end(), [](const Peer& p) { return p.where == Where::Watched; });
        bool starving = !stopped_ && waits && held.size() < bounds_.workers &&
                        std::none_of(threads_.begin(), threads_.end(), [](Thread t) { return t == Thread::Leading; });
        // A place taken meanwhile is progress: the count starts again.
        if (!starving) {
            waitingSince_ = -1;
            took_ = false;
        } else {
            if (waitingSince_ < 0 || std::exchange(took_, false)) waitingSince_ = now_;
            auto starveBound = bound;
            if (failedAt_ >= 0)
                starveBound = std::max(starveBound, milliseconds(failedAt_ - waitingSince_) + settings_.startRetry);
            Expect(milliseconds(now_ - waitingSince_) <= starveBound,
                   "a connection waits while a place is free for longer than a tick");
        }

        // A connection with bytes waits in the watched set, fewer held ones
        // are leaving than wait so, and a silent held one has passed the
        // limit: within a tick one is given up.
        std::size_t leaving = 0;
        bool overdue = false;
        for (auto id : held) {
            if (givenUp_.count(id))
                ++leaving;
            else if (!PeerOf(id).wrote && milliseconds(now_ - arrivedAt_.at(id)) >= settings_.silentPeerLimit)
                overdue = true;
        }
        bool mustGiveUp = !stopped_ && held.size() == bounds_.workers && overdue && ReadyWatched() > leaving;
        if (!mustGiveUp) {
            mustGiveUpSince_ = -1;
        } else {
            if (mustGiveUpSince_ < 0) mustGiveUpSince_ = now_;
            Expect(milliseconds(now_ - mustGiveUpSince_) <= bound,
                   "a connection with bytes waits while a silent one past the limit is kept");
        }
        // A given-up connection's grace ends on time.
        for (auto id : held)
            if (givenUp_.count(id) && !readEnded_.count(id) && !stopped_)
                Expect(milliseconds(now_ - givenUpAt_.at(id)) <= settings_.giveUpGrace,
                       "a given-up connection's grace ends late");
    }

    Bounds bounds_;
    WorkerPool::Settings settings_;
    WorkerPool pool_;
    int now_ = 0;
    std::vector<Peer> peers_;
    std::deque<std::size_t> queue_;  // the kernel's listen queue, by peer
    bool stopped_ = false, listenerShut_ = false, tornDown_ = false, endHeld_ = false;
    std::vector<Thread> threads_;
    std::vector<WorkerPool::ConnectionId> serving_;
    WorkerPool::Wait dispatcher_;
    bool dispatcherAwake_ = true;  // its first look comes as it starts
    bool dispatcherExited_ = false;
    bool wakeSignal_ = false, stopSignal_ = false;
    bool acceptedSinceLook_ = false;
    bool fullWhenWatched_ = false;
    bool took_ = false;
    std::size_t nextTurn_ =
        0;  // where the search for an idle worker starts  // a worker took a connection since the last check
    int thrown_ = 0, starts_ = 0, failedAt_ = -1;
    int waitingSince_ = -1, mustGiveUpSince_ = -1;
    std::size_t watchedSeen_ = 0, dropped_ = 0;
    std::set<WorkerPool::ConnectionId> givenUp_, readEnded_, served_, markedReadable_;
    std::map<WorkerPool::ConnectionId, std::size_t> peerOf_;
    std::map<WorkerPool::ConnectionId, int> arrivedAt_, givenUpAt_, handled_;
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
    const Model start(bounds, SmallSettings(bounds));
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
                         ::testing::Values(Bounds{2, Sanitized ? 3 : 4, 3, 0, 0},  // the turn-taking and the give-ups
                                           Bounds{2, 3, Sanitized ? 4 : 5, 0, 0},  // longer, past a grace
                                           Bounds{2, Sanitized ? 2 : 3, 3, 0, 1},  // a handler that throws
                                           Bounds{2, 2, 5, 1, 0},                  // the first thread cannot start
                                           Bounds{3, 3, 4, 2, 0},                  // a later one cannot
                                           // a full watched set drops by source; closed, never destroyed
                                           Bounds{1, Sanitized ? 3 : 4, 3, 0, 0, 1, 2, true},
                                           Bounds{2, 3, 4, 0, 0, 2, 1, false}),
                         [](const auto& info) {
                             const Bounds& b = info.param;
                             return "Workers" + std::to_string(b.workers) + "Connections" +
                                    std::to_string(b.connections) + "Time" + std::to_string(b.time) + "FailedStart" +
                                    std::to_string(b.failedStart) + "Throwing" + std::to_string(b.throwing) +
                                    "Watched" + std::to_string(b.watched) + "Sources" + std::to_string(b.sources) +
                                    (b.destroy ? "" : "NeverDestroyed");
                         });

// Connections accepted into the watched set in one turn share their arrival
// time; taken by workers, the first accepted is still the longest silent and
// is given up first.
TEST(WorkerPoolGiveUp, AmongConnectionsThatArrivedTogetherTheFirstAcceptedGoesFirst)
{
    WorkerPool::Settings settings;
    settings.maxWorkers = 2;
    WorkerPool pool(settings);
    WorkerPool::Actions out;
    auto t = WorkerPool::TimePoint{} + std::chrono::seconds(1);
    pool.Open(t, out);
    ASSERT_EQ(pool.WorkerReady(0, t, out), Turn::Lead);
    pool.Accepted(0, 1, t, out);
    t += settings.leaderlessTick;
    pool.Look(t, out);
    ASSERT_EQ(pool.WorkerReady(1, t, out), Turn::Lead);
    pool.Accepted(1, 1, t, out);
    ASSERT_TRUE(pool.MayWatch());
    WorkerPool::ConnectionId a = pool.Watched(1, t, out);
    WorkerPool::ConnectionId b = pool.Watched(1, t, out);
    WorkerPool::ConnectionId message = pool.Watched(2, t, out);
    ASSERT_EQ(pool.HandlerDone(0, true, t, out), Turn::Serve);
    ASSERT_EQ(pool.Serving(0), a);
    ASSERT_EQ(pool.HandlerDone(1, true, t, out), Turn::Serve);
    ASSERT_EQ(pool.Serving(1), b);
    pool.PeerReadable(message);
    out.clear();
    pool.Look(t + settings.silentPeerLimit, out);
    EXPECT_EQ(out, (WorkerPool::Actions{{Action::GiveUp, a}}));
}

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
    std::size_t steps = 0, fullPool = 0, givenUp = 0, watched = 0, dropped = 0;
    const int runs = Sanitized ? 40 : 200;
    for (int run = 0; run < runs; ++run) {
        Bounds bounds{10, 60, 300, run % 4 == 3 ? 5 : 0, 3, 8, 3, run % 2 == 0};
        WorkerPool::Settings settings = SmallSettings(bounds);
        settings.silentPeerLimit = milliseconds(20);
        settings.giveUpGrace = milliseconds(5);
        Model model(bounds, settings);
        std::vector<std::string> recent;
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
            Model::Step chosen = enabled[pick(random)];
            model.Apply(chosen);
            recent.push_back(std::to_string(static_cast<int>(chosen.event)) + "/" + std::to_string(chosen.index) + " " +
                             model.Describe());
            if (recent.size() > 8) recent.erase(recent.begin());
            ++steps;
            fullPool += model.PoolFull();
            if (!model.Violation().empty())
                for (auto& r : recent) std::printf("%s\n", r.c_str());
            ASSERT_EQ(model.Violation(), "") << model.PoolViolation() << " seed " << Seed << " run " << run << " step "
                                             << step << ": " << model.Describe();
        }
        ASSERT_EQ(model.Violation(), "") << "seed " << Seed << " run " << run;
        givenUp += model.GivenUp();
        watched += model.WatchedSeen();
        dropped += model.Dropped();
    }
    std::printf("%zu steps, %zu with every worker serving, %zu connections given up, %zu watched, %zu dropped\n", steps,
                fullPool, givenUp, watched, dropped);
    EXPECT_GT(watched, static_cast<std::size_t>(runs)) << "the runs hardly ever watch a connection";
    EXPECT_GT(fullPool, steps / 10) << "the runs hardly ever fill the pool";
    EXPECT_GT(givenUp, static_cast<std::size_t>(runs)) << "the runs hardly ever give a silent connection up";
}

}  // namespace
