#pragma once

#include "decisions/worker_pool.h"
#include "sockets/file_descriptor.h"
#include "sockets/ip_client.h"
#include "sockets/tcp_server.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// One open's worker pool and dispatch thread: the threads and system calls
// that carry out what WorkerPool decides. Its threads share one mutex, which
// also guards the pool's state; every event is fed and its actions carried
// out before the mutex is let go.
//
// The leader waits at the listening socket with no time limit; the dispatch
// thread waits on a wake-up descriptor, and while every worker serves on the
// listening socket (it accepts what arrives into the watched set) and on the
// silent watched connections, and the time the pool names, if any: an idle
// server uses no processor time, with or without silent peers watched.
class ConnectionDispatcher : private PoolShell {
public:
    using AcceptHandler = std::function<void(TCustomIpClient*)>;
    using ErrorHandler = std::function<void(int)>;
    using Clock = WorkerPool::Clock;
    using Client = std::unique_ptr<TCustomIpClient>;

    ConnectionDispatcher(std::shared_ptr<FileDescriptor> listener, AcceptHandler onAccept, ErrorHandler onError,
                         std::chrono::milliseconds silentPeerLimit, TTcpServer::ThreadStarter startThread);
    ~ConnectionDispatcher() override;
    ConnectionDispatcher(const ConnectionDispatcher&) = delete;
    ConnectionDispatcher& operator=(const ConnectionDispatcher&) = delete;

    // Makes the wake-up descriptors and starts the first leader and the
    // dispatch thread. Returns the error code of what could not be made, and
    // then nothing runs.
    int Start();
    // Asks the dispatch thread and the workers to end and ends every
    // connection held, so each handler's receive returns what a closed
    // connection gives; no handler starts after it. Waits for nothing.
    void Stop();
    // Whether every thread has ended, so destroying it waits for nothing.
    bool Finished();
    // The error that stopped the dispatch thread and closed the listening
    // socket; 0 while it runs or once it was stopped by Close.
    int Failure() const { return failure_.load(std::memory_order_acquire); }

private:
    struct Worker {
        std::thread thread;
        std::condition_variable wake;
        bool running = false;  // its thread has started and not yet returned
    };

    // One wait of the dispatch thread: what it polls, and what poll said.
    struct Sleep {
        std::vector<pollfd> fds;                         // the wake-up event, the listening socket, then the watched
        std::vector<WorkerPool::ConnectionId> watching;  // the watched, in the order of fds
        bool listen = false;
        std::optional<WorkerPool::TimePoint> until;
        int ready = 0;
        int error = 0;
    };

    // One try of the leader at the listening socket, made without the lock.
    struct Attempt {
        Client client;
        WorkerPool::Source source = 0;
        int error = 0;      // accept's, when it gave no connection
        int waitError = 0;  // poll's, when the queue was empty
        bool listening = true;
    };

    // The dispatch thread's turns: with the lock, look at the held
    // connections and plan the sleep; without it, sleep; with it again, feed
    // the pool what woke it.
    void DispatchLoop();
    void LookAtHeld(Clock::time_point now);
    void PlanSleep(Clock::time_point now, Sleep& sleep);
    void SleepUntilWoken(Sleep& sleep);
    void FeedWhatWoke(const Sleep& sleep);
    // Accepts what waits on the listening socket into the watched set.
    void AcceptToWatch(Clock::time_point now);

    // A worker's turns: wait while idle; take a watched connection or lead
    // at the listening socket for one; serve it; close it without the lock.
    void WorkerLoop(WorkerPool::WorkerId self);
    WorkerPool::Turn Ready(WorkerPool::WorkerId self);
    // Nothing when the leader was woken with nothing: the server stops.
    Client TakeConnection(WorkerPool::WorkerId self, WorkerPool::Turn turn, std::unique_lock<std::mutex>& lock,
                          WorkerPool::ConnectionId& id);
    // Waits at the listening socket for a connection; nothing once stopping.
    Client Lead(std::unique_lock<std::mutex>& lock, WorkerPool::Source& source);
    Attempt AcceptOrWait(bool backOff);
    // Runs the handler and tells the pool it is done; returns its next turn.
    WorkerPool::Turn ServeHeld(WorkerPool::WorkerId self, WorkerPool::ConnectionId id, const Client& client,
                               std::unique_lock<std::mutex>& lock);
    // Called and returns with the lock held; false when the handler threw.
    bool Serve(const Client& client, std::unique_lock<std::mutex>& lock);
    // Raises OnError for every error reported so far, with the lock let go
    // for each; only the dispatch thread calls it.
    void RaiseErrors(std::unique_lock<std::mutex>& lock);

    // With mutex_ held:
    // Stops the dispatch thread on an error and stops listening.
    void FailLocked(int error);
    void Carry(WorkerPool::Actions& actions, Clock::time_point now);
    void StopLocked();
    void LeaveListener();
    void LeavePool();

    // While a worker waits out a shortage of descriptors before it accepts
    // again, instead of spinning on a listen queue that stays readable.
    static constexpr std::chrono::milliseconds ShortageBackOff{100};

    std::shared_ptr<FileDescriptor> listener_;  // let go of once nobody uses it after stop
    const AcceptHandler onAccept_;
    const ErrorHandler onError_;
    const TTcpServer::ThreadStarter startThread_;
    FileDescriptor wakeEvent_;  // for the dispatch thread
    FileDescriptor stopEvent_;  // for the leader; stays set once stopping

    std::mutex mutex_;
    WorkerPool pool_;
    std::vector<std::unique_ptr<Worker>> workers_;  // by the pool's worker id
    // The connections held, by the pool's id; each is registered before its
    // handler runs and forgotten before it is closed. Ended on stop.
    std::map<WorkerPool::ConnectionId, TCustomIpClient*> clients_;
    // The connections accepted and watched while every worker serves.
    std::map<WorkerPool::ConnectionId, Client> watched_;
    // Until then the dispatch thread does not accept: descriptors ran short.
    std::optional<Clock::time_point> shortageUntil_;
    int listenerUsers_ = 0;  // the dispatch thread and any worker at the socket
    bool dispatcherRunning_ = false;
    bool closing_ = false;
    std::vector<int> errors_;  // reported, not yet raised
    std::atomic<int> failure_{0};
    std::thread dispatchThread_;

    // PoolShell, with mutex_ held.
    int StartWorker(WorkerPool::WorkerId id) override;
    void WakeWorker(WorkerPool::WorkerId id) override;
    void WakeDispatcher() override;
    void SignalStop() override;
    void GiveUp(WorkerPool::ConnectionId id) override;
    void EndRead(WorkerPool::ConnectionId id) override;
    void Drop(WorkerPool::ConnectionId id) override;
    void EndHeld() override;
    void Report(int error) override;
};

// Every OnError of the server is raised here, with no lock held: a handler
// may close the server; one that throws costs nothing but its own call.
void RaiseError(const std::function<void(int)>& onError, int error);
