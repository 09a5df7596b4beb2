#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a listening server's worker pool decides, kept apart from the threads
// and system calls that carry it out: which worker waits at the listening
// socket (the leader), when an idle worker is woken or a new one started,
// when the dispatch thread must look in and when it may sleep with no time
// limit, which silent connections are given up, and when their grace ends.
//
// It owns no thread, clock or socket. The threads feed it events with the
// time they happened and carry out the actions it appends to their list, in
// order, before they let go of the lock that guards it.
//
// How the workers take turns: the leader accepts a connection, steps down and
// serves it on its own thread, then leads again if nobody has taken over;
// under load no other thread wakes. Once a handler has kept the last leader
// for a whole tick, the dispatch thread wakes an idle worker to lead (taking
// them in turn) or starts one while the pool has room.
//
// While every worker serves, the dispatch thread accepts the connections
// that arrive into a watched set and watches them for bytes, so none waits
// unseen in the kernel's queue. A worker that finishes takes the watched
// connection that has bytes and arrived first, else the one that arrived
// first, before it leads again. A silent connection's silence counts from
// its arrival. Once a watched connection has bytes, held connections silent
// for the limit are given up, the longest silent first, one for each watched
// connection with bytes: their sending side is ended at once and their read
// side after a grace, so bytes already on their way still arrive. The watched
// set is bounded; when it is full, the silent watched connection of the
// source holding the most connections is dropped, the longest silent first.
//
// Invariants, checked after every event in debug builds (see Violation):
//  1. Every held connection is served by exactly one serving worker and every
//     serving worker holds one; so at most MaxWorkers are held.
//  2. At most one worker leads or has been asked to lead.
//  3. While the pool has room and is not stopping, someone leads, has been
//     asked to, or the dispatch thread has a time to promote one (a tick
//     after the last leader stepped down).
//  4. No lost wake-up: a dispatch thread asleep with no wake on its way sleeps
//     no later than the earliest moment it must look, and watches the socket
//     whenever it must.
//  5. With no connection held and a leader at the socket, the dispatch thread
//     needs no watch and no time limit beyond the one tick that follows the
//     last step-down it saw: an idle server sleeps.
//  6. Only given-up connections have a grace; only those are read-ended.
//  7. Once stopping, no worker is left idle: each is asked to end, and
//     nothing is watched.
//  8. At most maxWatched connections are watched; none is watched while a
//     place is free, unless a worker is asked or due to be, to take it.
class WorkerPool {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Duration = Clock::duration;
    using WorkerId = std::size_t;        // a place in the pool
    using ConnectionId = std::uint64_t;  // unique for the pool's life
    using Source = std::uint32_t;        // the peer's address

    struct Settings {
        std::size_t maxWorkers = 10;
        // How long a handler may keep the last leader before another worker
        // is woken to lead.
        Duration leaderlessTick = std::chrono::milliseconds(2);
        Duration silentPeerLimit = std::chrono::seconds(10);
        Duration giveUpGrace = std::chrono::milliseconds(250);
        // After a worker thread could not be started, before the next try.
        Duration startRetry = std::chrono::milliseconds(100);
        // Connections accepted and watched while every worker serves.
        std::size_t maxWatched = 1024;
    };

    struct Action {
        enum Kind {
            StartWorker,     // start a thread for worker id; it begins with WorkerReady
            WakeWorker,      // wake idle worker id; it goes on with WorkerReady
            WakeDispatcher,  // the dispatch thread must look before its wait ends
            Stop,            // wake the leader and the dispatch thread to end
            GiveUp,          // end the sending side of connection id, mark it given up
            EndRead,         // end the reading side of connection id: its grace is over
            Drop,            // close watched connection id: the watched set is full
            EndHeld,         // end every held connection: the server closes
        };
        Kind kind = StartWorker;
        std::uint64_t id = 0;
        bool operator==(const Action&) const = default;
    };
    using Actions = std::vector<Action>;

    // Serve: the worker has taken the watched connection Serving() names.
    enum class Turn { Lead, Serve, Idle, End };

    // What the dispatch thread waits for: a pending connection on the
    // listening socket (listen), bytes or an end on the silent watched
    // connections (watch), a moment (until), a wake-up, or all of them.
    struct Wait {
        bool listen = false;
        bool watch = false;
        std::optional<TimePoint> until;
        bool operator==(const Wait&) const = default;
    };

    explicit WorkerPool(const Settings& settings);

    // --- Events. Each appends the actions to carry out to `out`.

    // The pool starts: a first worker is started to lead.
    void Open(TimePoint now, Actions& out);
    // A worker thread that was started or woken (or the leader, woken from
    // its wait without a connection) asks what to do now.
    Turn WorkerReady(WorkerId worker, TimePoint now, Actions& out);
    // The connection a serving worker holds.
    ConnectionId Serving(WorkerId worker) const { return workers_.at(worker).connection; }
    // The leader accepted a connection and steps down to serve it.
    ConnectionId Accepted(WorkerId worker, Source source, TimePoint now, Actions& out);
    // The dispatch thread accepted a connection to watch (only while
    // MayWatch()); a full set then drops one, which may be this one.
    ConnectionId Watched(Source source, TimePoint now, Actions& out);
    // A worker's handler returned (its connection is to be closed next);
    // healthy is false when it threw, which costs the worker. Returns what
    // the worker does next.
    Turn HandlerDone(WorkerId worker, bool healthy, TimePoint now, Actions& out);
    // A worker thread could not be started.
    void WorkerStartFailed(WorkerId worker, TimePoint now, Actions& out);
    // Bytes or an end arrived on a held connection (its handler is about to
    // finish, so it is never given up) or on a watched one (it goes first).
    // Like Watched, only the dispatch thread feeds it, awake before it looks.
    void PeerReadable(ConnectionId connection);
    // The dispatch thread looks: time has passed.
    void Look(TimePoint now, Actions& out);
    // The dispatch thread goes to sleep; returns what it waits for.
    Wait DispatcherSleeps();
    // The server closes: every thread is to end.
    void Stop(Actions& out);

    // --- Queries.
    bool Stopping() const { return stopping_; }
    bool PoolFull() const { return held_.size() >= settings_.maxWorkers; }
    std::size_t Held() const { return held_.size(); }
    // Whether an idle worker has been asked to go on (to lead, or to end).
    bool WorkerAsked(WorkerId worker) const { return workers_.at(worker).state == State::Asked; }
    // Whether the dispatch thread should tell which held connections are
    // readable before it looks: all workers serve and a watched one has bytes.
    bool WantsPeerStates() const { return PoolFull() && !stopping_ && Ready() > 0; }
    // The connections held and not given up, for PeerReadable.
    std::vector<ConnectionId> Silent() const;
    // The watched connections with nothing to read yet, for PeerReadable.
    std::vector<ConnectionId> WatchedSilent() const;
    std::size_t WatchedCount() const { return watched_.size(); }
    // Whether the dispatch thread may accept a connection to watch.
    bool MayWatch() const;
    // The earliest moment the dispatch thread must look, and whether it must
    // watch the socket, as things stand.
    Wait Needed() const;

    // The first invariant that does not hold, or empty. Tests call it after
    // every step; debug builds check it after every event.
    std::string Violation() const;

    // A readable snapshot of the whole state: for exploring tests (as the
    // key of a state seen) and for failure messages.
    std::string Describe(TimePoint origin) const;

private:
    enum class State { Absent, Asked, Leading, Serving, Idle, Ended };
    struct Worker {
        State state = State::Absent;
        ConnectionId connection = 0;  // while Serving
    };
    struct Connection {
        ConnectionId id = 0;
        WorkerId worker = 0;  // while held
        Source source = 0;
        TimePoint since;                     // arrival
        std::optional<TimePoint> graceEnds;  // set once given up
        bool readEnded = false;
        bool readable = false;
    };
    struct Sleeping {
        Wait wait;
        bool wakeComing = false;
    };

    bool SomeoneLeads() const;
    std::size_t Ready() const;  // watched connections with bytes
    void Take(WorkerId worker, TimePoint now);
    void Drop(Actions& out);
    void StepDown(TimePoint now);
    void Promote(TimePoint now, Actions& out);
    void EndGraces(TimePoint now, Actions& out);
    void GiveUpSilentPeers(TimePoint now, Actions& out);
    void WakeDispatcherIfNeeded(Actions& out);
    std::optional<TimePoint> NextGraceEnd() const;
    Connection* Find(ConnectionId connection);
    void Check() const;

    const Settings settings_;
    std::vector<Worker> workers_;  // at most maxWorkers places, reused
    std::size_t nextWorker_ = 0;   // where the turn-taking search starts
    std::vector<Connection> held_;
    std::vector<Connection> watched_;  // in arrival order
    ConnectionId nextConnection_ = 1;
    // When the last leader stepped down, while nobody leads.
    std::optional<TimePoint> leaderlessSince_;
    // While leaders step down, the dispatch thread looks in on a tick even
    // when a leader is back at the socket by then: the step-downs within a
    // tick then cost no wake-up. Set by a look that follows a step-down.
    bool steppedDownSinceLook_ = false;
    std::optional<TimePoint> tickUntil_;
    std::optional<TimePoint> startRetryAt_;
    std::optional<TimePoint> lookAgainAt_;  // at the silent peers, while a watched one has bytes
    std::optional<Sleeping> dispatcher_;    // set while the dispatch thread sleeps
    bool stopping_ = false;
};

// What carrying out the pool's actions needs of the threads and sockets
// around it. The server implements it; the pool's tests implement it with a
// model of threads and peers, so both run the same CarryOut.
class PoolShell {
public:
    virtual ~PoolShell() = default;
    // Starts worker id's thread; returns 0, or the error code when the system
    // gives no thread.
    virtual int StartWorker(WorkerPool::WorkerId id) = 0;
    virtual void WakeWorker(WorkerPool::WorkerId id) = 0;
    virtual void WakeDispatcher() = 0;
    // Wakes the leader and the dispatch thread to end.
    virtual void SignalStop() = 0;
    // Marks the held connection given up and ends its sending side.
    virtual void GiveUp(WorkerPool::ConnectionId id) = 0;
    virtual void EndRead(WorkerPool::ConnectionId id) = 0;
    // Closes a watched connection.
    virtual void Drop(WorkerPool::ConnectionId id) = 0;
    // Ends every held connection; no handler starts from now on.
    virtual void EndHeld() = 0;
    // Keeps an error for OnError.
    virtual void Report(int error) = 0;
};

// Carries out the actions in order, then clears them; a thread that cannot
// be started is fed back to the pool, whose answer is carried out too.
void CarryOut(WorkerPool& pool, WorkerPool::Actions& actions, PoolShell& shell, WorkerPool::TimePoint now);

// t + d, or the latest time point where that would overflow.
WorkerPool::TimePoint SaturatingAdd(WorkerPool::TimePoint t, WorkerPool::Duration d);
