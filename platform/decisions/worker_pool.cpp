/*
 * Decides who accepts, serves and watches connections for a listening server: events change the
 * lists of workers, held and watched connections, and append actions that CarryOut performs
 * through a PoolShell. A connection enters held_ directly through Accepted, or enters watched_
 * through Watched and is moved to held_ by Take when a worker is free; HandlerDone removes it.
 * Look does the work that depends on time, and Needed derives from the same state when the next
 * Look is due. DispatcherSleeps records that answer, and later events compare against it to see
 * whether the sleeping thread must be woken. Nothing here locks, so callers must hold one lock
 * from an event until its actions are carried out.
 */
#include "decisions/worker_pool.h"

#include "decisions/invariants.h"

#include <algorithm>
#include <sstream>
#include <utility>

// Compares before adding, because signed overflow in the sum would be undefined. The test on d
// comes first since max() - d would itself overflow for a negative d.
WorkerPool::TimePoint SaturatingAdd(WorkerPool::TimePoint t, WorkerPool::Duration d)
{
    if (d.count() > 0 && t > WorkerPool::TimePoint::max() - d) return WorkerPool::TimePoint::max();
    return t + d;
}

WorkerPool::WorkerPool(const Settings& settings) : settings_(settings)
{
    // Neither list grows past maxWorkers: Promote caps the places, and each held connection
    // belongs to one serving worker. So neither vector reallocates later.
    workers_.reserve(settings_.maxWorkers);
    held_.reserve(settings_.maxWorkers);
}

std::size_t WorkerPool::Ready() const
{
    return static_cast<std::size_t>(
        std::count_if(watched_.begin(), watched_.end(), [](const Connection& c) { return c.readable; }));
}

// A full set still admits a newcomer while it has a silent member for Drop to choose. With 1024
// watched and all 1024 readable, the newcomer would be the only candidate and would be accepted
// just to be dropped, so it is not accepted at all.
bool WorkerPool::MayWatch() const
{
    return !stopping_ && PoolFull() && (watched_.size() < settings_.maxWatched || Ready() < watched_.size());
}

// The worker takes the watched connection with bytes that arrived first, else
// the one that arrived first; its silence still counts from its arrival.
void WorkerPool::Take(WorkerId worker, TimePoint now)
{
    // The caller must have seen that watched_ is not empty, since the fallback to begin() is
    // dereferenced. The entry is copied before the erase, which invalidates the iterator, and
    // keeps its since and readable values in held_.
    auto next = std::find_if(watched_.begin(), watched_.end(), [](const Connection& c) { return c.readable; });
    if (next == watched_.end()) next = watched_.begin();
    Connection taken = *next;
    watched_.erase(next);
    taken.worker = worker;
    held_.push_back(taken);
    workers_.at(worker).state = State::Serving;
    workers_.at(worker).connection = taken.id;
    // A place still free is taken by a worker promoted after a tick.
    if (!PoolFull() && !SomeoneLeads() && !leaderlessSince_) leaderlessSince_ = now;
}

// The set is over full: close the longest silent watched connection of the
// source that holds the most connections.
void WorkerPool::Drop(Actions& out)
{
    // Held connections count too, so a source that fills the workers loses its watched ones first.
    // With source A holding 3 and watching 1 silent, and source B watching 2 silent, the counts
    // are 4 and 2 and A's watched connection goes.
    auto holds = [&](Source source) {
        auto of = [&](const Connection& c) { return c.source == source; };
        return std::count_if(watched_.begin(), watched_.end(), of) + std::count_if(held_.begin(), held_.end(), of);
    };
    auto victim = watched_.end();
    std::ptrdiff_t most = 0;
    for (auto c = watched_.begin(); c != watched_.end(); ++c) {
        // A connection with bytes is never the victim, though it still adds to its source's count.
        if (c->readable) continue;
        std::ptrdiff_t count = holds(c->source);
        if (count > most) {  // in arrival order: a source's first is its longest silent
            most = count;
            victim = c;
        }
    }
    if (victim == watched_.end()) return;
    out.push_back({Action::Drop, victim->id});
    watched_.erase(victim);
}

// Asked counts as leading: the worker is on its way to WorkerReady, and promoting another
// meanwhile would put two at the socket.
bool WorkerPool::SomeoneLeads() const
{
    return std::any_of(workers_.begin(), workers_.end(),
                       [](const Worker& w) { return w.state == State::Leading || w.state == State::Asked; });
}

// The pointer goes into held_ and is good only until an entry is added or removed there.
WorkerPool::Connection* WorkerPool::Find(ConnectionId connection)
{
    for (auto& held : held_)
        if (held.id == connection) return &held;
    return nullptr;
}

void WorkerPool::Open(TimePoint now, Actions& out)
{
    Promote(now, out);
    Check();
}

// Stopping is tested first, so an asked worker ends instead of leading. A watched connection comes
// before leading whenever a place is free, otherwise the worker would wait at the socket while an
// accepted connection goes unserved.
WorkerPool::Turn WorkerPool::WorkerReady(WorkerId worker, TimePoint now, Actions& out)
{
    Worker& self = workers_.at(worker);
    Turn turn = Turn::Lead;
    if (stopping_) {
        self.state = State::Ended;
        turn = Turn::End;
    } else if (!watched_.empty() && !PoolFull()) {
        // Cleared before Take, which keeps a moment already set; this way the tick until the next
        // promotion starts at now.
        leaderlessSince_.reset();
        Take(worker, now);
        turn = Turn::Serve;
    } else {
        // Asked: nobody else leads meanwhile (invariant 2). Leading: woken
        // from its wait with nothing to accept, it simply goes on.
        self.state = State::Leading;
        leaderlessSince_.reset();
    }
    // Comes after the state changes, because Needed reads the new state.
    WakeDispatcherIfNeeded(out);
    Check();
    return turn;
}

// The caller must be the leader. When this takes the last place, for example the tenth of 10, the
// pool becomes full and the dispatch thread has to watch the socket, so the call below may wake
// it.
WorkerPool::ConnectionId WorkerPool::Accepted(WorkerId worker, Source source, TimePoint now, Actions& out)
{
    Worker& self = workers_.at(worker);
    ConnectionId id = nextConnection_++;
    held_.push_back(Connection{id, worker, source, now, std::nullopt});
    self.state = State::Serving;
    self.connection = id;
    StepDown(now);
    WakeDispatcherIfNeeded(out);
    Check();
    return id;
}

// No wake-up is considered, since the caller is the dispatch thread itself. The set is at most one
// over its bound here, so a single Drop restores it, and the newcomer is silent, so there is
// always a victim. The returned id may therefore already be named by a Drop action in out.
WorkerPool::ConnectionId WorkerPool::Watched(Source source, TimePoint now, Actions& out)
{
    dispatcher_.reset();  // only the dispatch thread watches, and it is awake
    ConnectionId id = nextConnection_++;
    watched_.push_back(Connection{id, 0, source, now, std::nullopt});
    // The newcomer counts for its source and may be the one dropped.
    if (watched_.size() > settings_.maxWatched) Drop(out);
    Check();
    return id;
}

// Replaces any earlier moment, so the tick counts from the latest step-down. The flag is consumed
// by the next Look, which turns it into tickUntil_.
void WorkerPool::StepDown(TimePoint now)
{
    leaderlessSince_ = now;
    steppedDownSinceLook_ = true;
}

// The connection leaves held_ before the next turn is chosen, so that PoolFull already sees the
// free place and Take can add another without exceeding maxWorkers. A worker that threw ends even
// if connections are watched; the promotion arranged below brings another to take them.
WorkerPool::Turn WorkerPool::HandlerDone(WorkerId worker, bool healthy, TimePoint now, Actions& out)
{
    Worker& self = workers_.at(worker);
    ConnectionId id = self.connection;
    held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const Connection& h) { return h.id == id; }),
                held_.end());
    self.connection = 0;
    lookAgainAt_.reset();

    Turn turn{};
    if (!healthy || stopping_) {
        self.state = State::Ended;
        // An older moment is kept on purpose. If the pool filled at 0 ms and a handler throws at
        // 50 ms, the promotion was due at 2 ms, so the next Look may replace the worker at once.
        if (!SomeoneLeads() && !leaderlessSince_) leaderlessSince_ = now;
        turn = Turn::End;
    } else if (!watched_.empty()) {
        Take(worker, now);
        turn = Turn::Serve;
    } else if (SomeoneLeads()) {
        self.state = State::Idle;
        turn = Turn::Idle;
    } else {
        self.state = State::Leading;
        leaderlessSince_.reset();
        turn = Turn::Lead;
    }
    WakeDispatcherIfNeeded(out);
    Check();
    return turn;
}

// The place becomes Ended, which lets Promote use it again. With the default settings the next try
// is due at the later of now + 2 ms and now + 100 ms, so after 100 ms.
void WorkerPool::WorkerStartFailed(WorkerId worker, TimePoint now, Actions& out)
{
    workers_.at(worker).state = State::Ended;
    // This is never cleared; once the moment has passed it no longer delays anything.
    startRetryAt_ = SaturatingAdd(now, settings_.startRetry);
    if (!SomeoneLeads()) leaderlessSince_ = now;
    WakeDispatcherIfNeeded(out);
    Check();
}

// Ids come from one counter, so at most one entry in the two lists matches, and an unknown id
// changes nothing. The readable flag is never set back to false.
void WorkerPool::PeerReadable(ConnectionId connection)
{
    dispatcher_.reset();  // the dispatch thread tells it, awake
    if (Connection* held = Find(connection)) held->readable = true;
    for (auto& c : watched_)
        if (c.id == connection) c.readable = true;
    Check();
}

// The wait times are cleared first and set again only if still wanted; a past moment left in place
// would make Needed ask for another look at once. Graces end before new ones are handed out.
void WorkerPool::Look(TimePoint now, Actions& out)
{
    dispatcher_.reset();  // awake
    if (stopping_) return;
    lookAgainAt_.reset();
    tickUntil_.reset();
    // A step-down since the last look buys one more tick. With a look at 1 ms the next is due by 3
    // ms, and if no leader steps down in between, that look clears the tick and the thread may
    // sleep without it.
    if (std::exchange(steppedDownSinceLook_, false)) tickUntil_ = SaturatingAdd(now, settings_.leaderlessTick);
    EndGraces(now, out);
    // This condition and the due moment must match those in Needed. If they differ, the dispatch
    // thread either sleeps past a promotion or keeps waking without making one.
    if (!PoolFull() && !SomeoneLeads() && leaderlessSince_) {
        TimePoint due = SaturatingAdd(*leaderlessSince_, settings_.leaderlessTick);
        if (startRetryAt_) due = std::max(due, *startRetryAt_);
        if (now >= due) Promote(now, out);  // the last leader has served for a whole tick
    }
    if (PoolFull() && Ready() > 0) GiveUpSilentPeers(now, out);
    Check();
}

// Wakes an idle worker to lead, taking them in turn, or starts one.
void WorkerPool::Promote(TimePoint now, Actions& out)
{
    // The search starts at nextWorker_ and wraps round. With 4 places and nextWorker_ at 2 it
    // tries 2, 3, 0, 1; if 0 is the first idle one, the next search starts at 1. A new thread is
    // considered only when no place is idle.
    std::size_t count = workers_.size();
    for (std::size_t i = 0; i < count; ++i) {
        WorkerId id = (nextWorker_ + i) % count;
        if (workers_[id].state == State::Idle) {
            nextWorker_ = (id + 1) % count;
            workers_[id].state = State::Asked;
            out.push_back({Action::WakeWorker, id});
            leaderlessSince_.reset();
            return;
        }
    }
    if (startRetryAt_ && now < *startRetryAt_) return;
    auto free = std::find_if(workers_.begin(), workers_.end(),
                             [](const Worker& w) { return w.state == State::Ended || w.state == State::Absent; });
    if (free == workers_.end()) {
        if (workers_.size() >= settings_.maxWorkers) return;  // every one serves: the pool is full
        free = workers_.insert(workers_.end(), Worker{});
    }
    // Marked Asked before the thread exists, so the pool counts it as the coming leader from now
    // on. If the start fails, WorkerStartFailed takes this back.
    free->state = State::Asked;
    out.push_back({Action::StartWorker, static_cast<std::uint64_t>(free - workers_.begin())});
    leaderlessSince_.reset();
}

// Ends the read side of given-up connections whose grace is over.
void WorkerPool::EndGraces(TimePoint now, Actions& out)
{
    // The entry stays in held_ until its handler returns; readEnded keeps a later look from asking
    // for EndRead again.
    for (auto& held : held_) {
        if (held.graceEnds && !held.readEnded && now >= *held.graceEnds) {
            held.readEnded = true;
            out.push_back({Action::EndRead, held.id});
        }
    }
}

// Every worker serves and watched connections have bytes. For each of them,
// give up one silent for the limit, the longest silent first, unless enough
// are already on their way out.
void WorkerPool::GiveUpSilentPeers(TimePoint now, Actions& out)
{
    // At most as many connections are made to leave as are waiting with bytes. With 3 waiting and
    // 1 already in its grace, this look gives up no more than 2.
    const std::size_t waiting = Ready();
    std::size_t leaving = 0;
    std::vector<Connection*> silent;
    // The pointers collected here stay good because nothing below adds to or removes from held_.
    for (auto& held : held_) {
        if (held.graceEnds)
            ++leaving;
        else
            silent.push_back(&held);
    }
    // Equal arrival times are settled by id, so the order does not depend on the order in held_.
    std::sort(silent.begin(), silent.end(), [](const Connection* a, const Connection* b) {
        return a->since != b->since ? a->since < b->since : a->id < b->id;
    });
    for (Connection* held : silent) {
        if (leaving >= waiting) break;
        // With a limit of 10 s, 2 waiting, and connections held since 0, 4 and 7 s, a look at 12 s
        // gives up the first and stops at the second, setting the next look for 14 s.
        TimePoint limitReached = SaturatingAdd(held->since, settings_.silentPeerLimit);
        if (now < limitReached) {
            lookAgainAt_ = limitReached;  // the rest are younger still
            return;
        }
        // Not counted as leaving, so the loop may go on to give up a younger silent one.
        if (held->readable) continue;  // its handler is about to finish
        held->graceEnds = SaturatingAdd(now, settings_.giveUpGrace);
        out.push_back({Action::GiveUp, held->id});
        ++leaving;
    }
    // The held connections are leaving or about to finish: look again soon.
    lookAgainAt_ = SaturatingAdd(now, settings_.giveUpGrace);
}

// Connections whose read side has ended are left out. Their grace is in the past, and returning it
// would stop the dispatch thread from sleeping until the handler came back.
std::optional<WorkerPool::TimePoint> WorkerPool::NextGraceEnd() const
{
    std::optional<TimePoint> next;
    for (const auto& held : held_)
        if (held.graceEnds && !held.readEnded && (!next || *held.graceEnds < *next)) next = held.graceEnds;
    return next;
}

// Changes nothing, so it can serve both the sleeping thread and the invariant check. The earliest
// of the moments that apply wins; no moment means sleeping without a time limit.
WorkerPool::Wait WorkerPool::Needed() const
{
    Wait wait;
    if (stopping_) return wait;
    auto earliest = [&](std::optional<TimePoint> t) {
        if (t && (!wait.until || *t < *wait.until)) wait.until = t;
    };
    if (!PoolFull() && !SomeoneLeads() && leaderlessSince_) {
        TimePoint due = SaturatingAdd(*leaderlessSince_, settings_.leaderlessTick);
        if (startRetryAt_) due = std::max(due, *startRetryAt_);
        earliest(due);
    }
    // The moment counts only while a watched connection with bytes is waiting for a full pool;
    // otherwise there is no reason to give anyone up.
    if (PoolFull() && Ready() > 0) earliest(lookAgainAt_);
    earliest(NextGraceEnd());
    earliest(tickUntil_);
    wait.listen = MayWatch();
    // Once all watched connections are readable there is nothing further to learn from them, and
    // waiting for bytes already there would return at once.
    wait.watch = Ready() < watched_.size();
    return wait;
}

// The recorded wait must be the one the thread really sleeps with, since later events judge by it
// whether a wake-up is needed. Watched, PeerReadable and Look clear it, as they run on that thread
// when awake.
WorkerPool::Wait WorkerPool::DispatcherSleeps()
{
    Wait wait = Needed();
    dispatcher_ = Sleeping{wait, false};
    Check();
    return wait;
}

// A sleeping dispatch thread is woken only when it must look before its wait
// ends, or watch the socket it does not watch: under load, step-downs that
// fall within its tick cost no wake-up.
void WorkerPool::WakeDispatcherIfNeeded(Actions& out)
{
    // One wake-up is enough: the thread looks at the whole state when it comes round.
    if (!dispatcher_ || dispatcher_->wakeComing) return;
    Wait need = Needed();
    const Wait& sleeping = dispatcher_->wait;
    // Only a stricter need wakes the thread. Asleep until 12 ms, it is woken for a need at 10 ms
    // but not for one at 14 ms; asleep with no limit, it is woken for any moment.
    bool wake = (need.listen && !sleeping.listen) || (need.watch && !sleeping.watch) ||
                (need.until && (!sleeping.until || *need.until < *sleeping.until));
    if (wake) {
        dispatcher_->wakeComing = true;
        out.push_back({Action::WakeDispatcher, 0});
    }
}

// A second call does nothing. Leading workers learn of the end from the Stop action, serving ones
// when HandlerDone finds stopping_ set, and idle ones from the WakeWorker actions below, after
// which WorkerReady returns End.
void WorkerPool::Stop(Actions& out)
{
    if (stopping_) return;
    stopping_ = true;
    out.push_back({Action::Stop, 0});
    out.push_back({Action::EndHeld, 0});
    for (const auto& c : watched_) out.push_back({Action::Drop, c.id});
    watched_.clear();
    // The Stop action also wakes the dispatch thread, so the wake is only noted here and no
    // WakeDispatcher is added.
    if (dispatcher_) dispatcher_->wakeComing = true;
    for (std::size_t id = 0; id < workers_.size(); ++id) {
        if (workers_[id].state == State::Idle) {
            workers_[id].state = State::Asked;
            out.push_back({Action::WakeWorker, id});
        }
    }
    Check();
}

std::vector<WorkerPool::ConnectionId> WorkerPool::WatchedSilent() const
{
    std::vector<ConnectionId> ids;
    for (const auto& c : watched_)
        if (!c.readable) ids.push_back(c.id);
    return ids;
}

std::vector<WorkerPool::ConnectionId> WorkerPool::Silent() const
{
    std::vector<ConnectionId> ids;
    for (const auto& held : held_)
        if (!held.graceEnds && !held.readable) ids.push_back(held.id);
    return ids;
}

// The order matters for the message: the first broken rule is returned, and later checks lean on
// earlier ones.
std::string WorkerPool::Violation() const
{
    if (workers_.size() > settings_.maxWorkers) return "more workers than the pool allows";
    if (held_.size() > settings_.maxWorkers) return "more connections held than workers";
    std::size_t serving = 0, leading = 0;
    for (std::size_t id = 0; id < workers_.size(); ++id) {
        const Worker& w = workers_[id];
        if (w.state == State::Serving) {
            ++serving;
            auto held = std::find_if(held_.begin(), held_.end(),
                                     [&](const Connection& h) { return h.id == w.connection; });
            if (held == held_.end() || held->worker != id) return "a serving worker holds no connection of its own";
        }
        if (w.state == State::Leading || w.state == State::Asked) ++leading;
        if (stopping_ && w.state == State::Idle) return "a worker is left idle after stop";
    }
    // Each serving worker was just found to have an entry naming it, so equal counts mean that no
    // held entry is left without a worker.
    if (serving != held_.size()) return "a held connection has no serving worker";
    // After Stop several workers may be Asked at once, each woken to end, so the rule holds only
    // before that.
    if (!stopping_ && leading > 1) return "more than one worker leads";
    if (!stopping_ && !PoolFull() && leading == 0 && !leaderlessSince_)
        return "nobody leads and nobody will be promoted";
    for (const auto& held : held_)
        if (held.readEnded && !held.graceEnds) return "a connection was read-ended without being given up";
    if (watched_.size() > settings_.maxWatched) return "more connections watched than the set allows";
    if (stopping_ && !watched_.empty()) return "a connection is watched after stop";
    if (!stopping_ && !watched_.empty() && !PoolFull() && leading == 0 && !leaderlessSince_)
        return "a connection is watched while a place is free and nobody will take it";
    if (!stopping_ && !watched_.empty() && !PoolFull() &&
        std::any_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.state == State::Leading; }))
        return "a worker leads while a watched connection waits for a free place";
    Wait need = Needed();
    // A thread with a wake on its way may have an outdated wait, since it will look again before
    // relying on it.
    if (dispatcher_ && !dispatcher_->wakeComing) {
        const Wait& sleeping = dispatcher_->wait;
        if (need.listen && !sleeping.listen) return "lost wake-up: the dispatch thread does not watch the socket";
        if (need.watch && !sleeping.watch) return "lost wake-up: the dispatch thread does not watch the waiting";
        if (need.until && (!sleeping.until || *sleeping.until > *need.until))
            return "lost wake-up: the dispatch thread sleeps past the moment it must look";
    }
    // With nothing held, the one moment allowed is the tick left by a recent step-down.
    if (!stopping_ && held_.empty() && leading == 1 && (need.listen || (need.until && need.until != tickUntil_)))
        return "an idle server's dispatch thread has a time limit";
    return {};
}

void WorkerPool::Check() const
{
    CheckInvariants("WorkerPool", [this] { return Violation(); });
}

// Moments are whole milliseconds from origin, so states that differ by less can read the same.
// Connection 3 of source 7, arrived at 5 ms with its grace ending at 255 ms, appears as
// #3s7@5/g255, followed by e if its read side has ended and r if it is readable.
std::string WorkerPool::Describe(TimePoint origin) const
{
    auto at = [&](std::optional<TimePoint> t) -> std::string {
        if (!t) return "-";
        if (*t == TimePoint::max()) return "max";
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*t - origin).count());
    };
    std::ostringstream text;
    text << "workers:";
    for (const auto& w : workers_) {
        // Indexed by the value of State, so the names must stay in the order of that enum.
        static const char* names[] = {"absent", "asked", "leading", "serving", "idle", "ended"};
        text << ' ' << names[static_cast<int>(w.state)];
        if (w.state == State::Serving) text << '#' << w.connection;
    }
    text << " next:" << nextWorker_ << " held:";
    for (const auto& h : held_)
        text << " #" << h.id << "s" << h.source << "@" << at(h.since) << "/g" << at(h.graceEnds)
             << (h.readEnded ? "e" : "") << (h.readable ? "r" : "");
    text << " watched:";
    for (const auto& w : watched_)
        text << " #" << w.id << "s" << w.source << "@" << at(w.since) << (w.readable ? "r" : "");
    text << " leaderless:" << at(leaderlessSince_) << " retry:" << at(startRetryAt_) << " again:" << at(lookAgainAt_)
         << " tick:" << at(tickUntil_) << (steppedDownSinceLook_ ? "+" : "") << " dispatcher:";
    if (dispatcher_)
        text << (dispatcher_->wait.listen ? "listen," : "") << (dispatcher_->wait.watch ? "watch," : "")
             << at(dispatcher_->wait.until) << (dispatcher_->wakeComing ? ",woken" : "");
    else
        text << "awake";
    text << (stopping_ ? " stopping" : "");
    return text.str();
}

void CarryOut(WorkerPool& pool, WorkerPool::Actions& actions, PoolShell& shell, WorkerPool::TimePoint now)
{
    using Action = WorkerPool::Action;
    // Goes by index and copies each action, because WorkerStartFailed may append to this same
    // vector and move its contents; whatever it appends is reached later in this loop. It adds no
    // StartWorker itself, so a failing start cannot keep the loop going.
    for (std::size_t i = 0; i < actions.size(); ++i) {
        Action action = actions[i];
        switch (action.kind) {
        case Action::StartWorker:
            // The pool hears of the failure before the error is reported, so the place is free
            // again and the retry time is set by then.
            if (int error = shell.StartWorker(action.id)) {
                pool.WorkerStartFailed(action.id, now, actions);
                shell.Report(error);
            }
            break;
        case Action::WakeWorker:
            shell.WakeWorker(action.id);
            break;
        case Action::WakeDispatcher:
            shell.WakeDispatcher();
            break;
        case Action::Stop:
            shell.SignalStop();
            break;
        case Action::GiveUp:
            shell.GiveUp(action.id);
            break;
        case Action::EndRead:
            shell.EndRead(action.id);
            break;
        case Action::Drop:
            shell.Drop(action.id);
            break;
        case Action::EndHeld:
            shell.EndHeld();
            break;
        }
    }
    actions.clear();
}
