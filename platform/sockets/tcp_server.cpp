#include "sockets/tcp_server.h"

#include "sockets/address.h"
#include "decisions/worker_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

    void DispatchLoop();
    void WorkerLoop(WorkerPool::WorkerId self);
    // Waits at the listening socket for a connection; nothing once stopping.
    Client Lead(std::unique_lock<std::mutex>& lock, WorkerPool::Source& source);
    // Accepts what waits on the listening socket into the watched set.
    void AcceptToWatch(Clock::time_point now);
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

namespace {

bool IsRetryable(int error)
{
    return error == EINTR || error == ECONNABORTED || error == EPROTO;
}

bool IsShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Whether the peer has written or ended, so a receive would return at once.
bool HasSomethingToRead(int fd)
{
    pollfd state{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&state, 1, 0) > 0 && state.revents != 0;
}

int PollTimeout(const std::optional<WorkerPool::TimePoint>& until)
{
    if (!until) return -1;
    auto now = WorkerPool::Clock::now();
    if (*until <= now) return 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
    // A far deadline is looked at again within a minute; the pool then
    // simply names it once more.
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
}

void Signal(const FileDescriptor& event)
{
    std::uint64_t one = 1;
    if (::write(event.Get(), &one, sizeof one) < 0) {
        // The counter cannot overflow with one write; nothing else can fail here.
    }
}

// Every OnError of the server is raised here, with no lock held: a handler
// may close the server; one that throws costs nothing but its own call.
void RaiseError(const std::function<void(int)>& onError, int error)
{
    if (!onError) return;
    try {
        onError(error);
    } catch (...) {
        // An error handler's own failure has nowhere further to go.
    }
}

// As many connections may be watched as the descriptor limit leaves room
// for, past a reserve for the workers' connections, the server's own
// descriptors and whatever else the program opens.
std::size_t WatchedBound()
{
    constexpr rlim_t Reserve = 64;
    constexpr rlim_t Least = 16;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) < 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    return static_cast<std::size_t>(limit.rlim_cur > Reserve + Least ? limit.rlim_cur - Reserve : Least);
}

WorkerPool::Settings PoolSettings(std::chrono::milliseconds silentPeerLimit)
{
    WorkerPool::Settings settings;
    settings.maxWorkers = TTcpServer::MaxWorkers;
    settings.silentPeerLimit = silentPeerLimit;
    settings.giveUpGrace = TTcpServer::GiveUpGrace;
    settings.maxWatched = WatchedBound();
    return settings;
}

}  // namespace

ConnectionDispatcher::ConnectionDispatcher(std::shared_ptr<FileDescriptor> listener, AcceptHandler onAccept,
                                           ErrorHandler onError, std::chrono::milliseconds silentPeerLimit,
                                           TTcpServer::ThreadStarter startThread)
    : listener_(std::move(listener)),
      onAccept_(std::move(onAccept)),
      onError_(std::move(onError)),
      startThread_(std::move(startThread)),
      pool_(PoolSettings(silentPeerLimit))
{
}

int ConnectionDispatcher::Start()
{
    wakeEvent_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeEvent_.IsOpen()) return errno;
    stopEvent_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEvent_.IsOpen()) return errno;

    std::unique_lock lock(mutex_);
    try {
        dispatchThread_ = startThread_([this] { DispatchLoop(); });
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    dispatcherRunning_ = true;
    ++listenerUsers_;
    WorkerPool::Actions actions;
    auto now = Clock::now();
    pool_.Open(now, actions);  // the first leader; should it not start, the dispatch thread retries
    Carry(actions, now);
    return 0;
}

ConnectionDispatcher::~ConnectionDispatcher()
{
    Stop();
    if (dispatchThread_.joinable()) dispatchThread_.join();
    for (auto& worker : workers_)
        if (worker->thread.joinable()) worker->thread.join();
}

void ConnectionDispatcher::Stop()
{
    std::lock_guard lock(mutex_);
    StopLocked();
}

void ConnectionDispatcher::StopLocked()
{
    WorkerPool::Actions actions;
    pool_.Stop(actions);
    Carry(actions, Clock::now());
}

bool ConnectionDispatcher::Finished()
{
    std::lock_guard lock(mutex_);
    return !dispatcherRunning_ &&
           std::none_of(workers_.begin(), workers_.end(), [](auto& worker) { return worker->running; });
}

void ConnectionDispatcher::Report(int error)
{
    errors_.push_back(error);
    if (wakeEvent_.IsOpen()) Signal(wakeEvent_);
}

void ConnectionDispatcher::RaiseErrors(std::unique_lock<std::mutex>& lock)
{
    while (!errors_.empty()) {
        int error = errors_.front();
        errors_.erase(errors_.begin());
        lock.unlock();
        RaiseError(onError_, error);
        lock.lock();
    }
}

void ConnectionDispatcher::FailLocked(int error)
{
    failure_.store(error, std::memory_order_release);
    Report(error);
    // Nobody would take what the kernel queued: refuse new peers at once.
    ::shutdown(listener_->Get(), SHUT_RDWR);
    StopLocked();
}

void ConnectionDispatcher::Carry(WorkerPool::Actions& actions, Clock::time_point now)
{
    CarryOut(pool_, actions, *this, now);
}

int ConnectionDispatcher::StartWorker(WorkerPool::WorkerId id)
{
    if (id == workers_.size()) workers_.push_back(std::make_unique<Worker>());
    Worker& worker = *workers_.at(id);
    // A worker that ended only had to return; never one still running.
    if (worker.thread.joinable()) worker.thread.join();
    try {
        worker.thread = startThread_([this, id] { WorkerLoop(id); });
        worker.running = true;
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

void ConnectionDispatcher::WakeWorker(WorkerPool::WorkerId id)
{
    workers_.at(id)->wake.notify_one();
}

void ConnectionDispatcher::WakeDispatcher()
{
    Signal(wakeEvent_);
}

void ConnectionDispatcher::SignalStop()
{
    Signal(stopEvent_);
    Signal(wakeEvent_);
}

// End our side first: the peer learns of it, and what it wrote before then
// still arrives during the grace.
void ConnectionDispatcher::GiveUp(WorkerPool::ConnectionId id)
{
    TCustomIpClient* client = clients_.at(id);
    client->MarkGivenUp();
    ::shutdown(client->Handle(), SHUT_WR);
}

void ConnectionDispatcher::EndRead(WorkerPool::ConnectionId id)
{
    ::shutdown(clients_.at(id)->Handle(), SHUT_RD);
}

void ConnectionDispatcher::Drop(WorkerPool::ConnectionId id)
{
    watched_.erase(id);  // shuts the connection down and closes it
}

// Wakes every handler still waiting on its peer: bytes that arrived before
// are still read. A worker that accepts after this sees closing_ and runs no
// handler.
void ConnectionDispatcher::EndHeld()
{
    closing_ = true;
    for (auto& [id, client] : clients_) ::shutdown(client->Handle(), SHUT_RDWR);
}

// The listening socket is closed once the server and every thread at it have
// let go of it, so a closed server holds no port.
void ConnectionDispatcher::LeaveListener()
{
    if (--listenerUsers_ == 0 && pool_.Stopping()) listener_.reset();
}

// The last thread to end after stop closes the wake-up descriptors: every
// signal is sent under the lock, so none can reach a number reused since.
void ConnectionDispatcher::LeavePool()
{
    bool last = pool_.Stopping() && !dispatcherRunning_ &&
                std::none_of(workers_.begin(), workers_.end(), [](auto& worker) { return worker->running; });
    if (!last) return;
    wakeEvent_.Reset();
    stopEvent_.Reset();
}

void ConnectionDispatcher::DispatchLoop()
{
    std::unique_lock lock(mutex_);
    WorkerPool::Actions actions;
    std::vector<pollfd> fds;
    std::vector<WorkerPool::ConnectionId> watching;
    while (!pool_.Stopping()) {
        RaiseErrors(lock);
        if (pool_.Stopping()) break;
        auto now = Clock::now();
        if (pool_.WantsPeerStates())
            for (WorkerPool::ConnectionId id : pool_.Silent())
                if (HasSomethingToRead(clients_.at(id)->Handle())) pool_.PeerReadable(id);
        pool_.Look(now, actions);
        Carry(actions, now);
        WorkerPool::Wait wait = pool_.DispatcherSleeps();
        if (shortageUntil_ && now >= *shortageUntil_) shortageUntil_.reset();
        bool listen = wait.listen && !shortageUntil_;
        if (shortageUntil_ && (!wait.until || *shortageUntil_ < *wait.until)) wait.until = shortageUntil_;

        fds.assign({{wakeEvent_.Get(), POLLIN, 0}, {listener_->Get(), POLLIN, 0}});
        watching.clear();
        if (wait.watch) {
            for (WorkerPool::ConnectionId id : pool_.WatchedSilent()) {
                fds.push_back({watched_.at(id)->Handle(), POLLIN | POLLRDHUP, 0});
                watching.push_back(id);
            }
        }
        if (!listen) fds[1].fd = -1;  // poll passes over it
        lock.unlock();

        // A watched connection a worker takes meanwhile may be served and
        // closed before this returns; the pool then no longer knows its id,
        // and what poll says of its number is passed over.
        int ready = ::poll(fds.data(), fds.size(), PollTimeout(wait.until));
        int error = ready < 0 ? errno : 0;
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            if (::read(wakeEvent_.Get(), &count, sizeof count) < 0) {
                // Already drained: nothing to do.
            }
        }
        lock.lock();
        if (error != 0 && error != EINTR) {
            FailLocked(error);
        } else if (listen && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL))) {
            StopLocked();  // the listening socket was shut down
        } else if (ready > 0) {
            for (std::size_t i = 0; i < watching.size(); ++i)
                if (fds[i + 2].revents != 0) pool_.PeerReadable(watching[i]);
            if (listen && (fds[1].revents & POLLIN)) AcceptToWatch(Clock::now());
        }
    }
    RaiseErrors(lock);
    dispatcherRunning_ = false;
    LeaveListener();
    LeavePool();
}

void ConnectionDispatcher::AcceptToWatch(Clock::time_point now)
{
    // Enough per turn that a burst empties the queue in a few turns, few
    // enough that the watched connections are looked at in between.
    constexpr int Batch = 64;
    WorkerPool::Actions actions;
    for (int n = 0; n < Batch && pool_.MayWatch(); ++n) {
        sockaddr_in peer{};
        socklen_t peerSize = sizeof peer;
        int fd = ::accept4(listener_->Get(), reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
        if (fd < 0) {
            if (IsShortage(errno)) shortageUntil_ = now + ShortageBackOff;
            if (IsRetryable(errno)) continue;
            return;  // the queue is empty, or the listening socket ended
        }
        WorkerPool::ConnectionId id = pool_.Watched(peer.sin_addr.s_addr, now, actions);
        watched_.emplace(id, std::make_unique<TCustomIpClient>(FileDescriptor(fd), peer));
        Carry(actions, now);
    }
}

void ConnectionDispatcher::WorkerLoop(WorkerPool::WorkerId self)
{
    std::unique_lock lock(mutex_);
    Worker& worker = *workers_.at(self);
    WorkerPool::Actions actions;
    WorkerPool::Turn turn = pool_.WorkerReady(self, Clock::now(), actions);
    Carry(actions, Clock::now());
    while (turn != WorkerPool::Turn::End) {
        if (turn == WorkerPool::Turn::Idle) {
            worker.wake.wait(lock, [&] { return pool_.WorkerAsked(self); });
            turn = pool_.WorkerReady(self, Clock::now(), actions);
            Carry(actions, Clock::now());
            continue;
        }
        Client client;
        WorkerPool::ConnectionId id = 0;
        if (turn == WorkerPool::Turn::Serve) {
            id = pool_.Serving(self);
            auto taken = watched_.find(id);
            client = std::move(taken->second);
            watched_.erase(taken);
        } else {
            WorkerPool::Source source = 0;
            client = Lead(lock, source);
            if (!client) {
                turn = pool_.WorkerReady(self, Clock::now(), actions);  // woken with nothing: stopping
                Carry(actions, Clock::now());
                continue;
            }
            auto now = Clock::now();
            id = pool_.Accepted(self, source, now, actions);
            Carry(actions, now);
        }
        clients_.emplace(id, client.get());

        bool healthy = closing_ || Serve(client, lock);

        // Forget the connection before it is closed, so teardown never shuts
        // down a descriptor number that has been reused.
        clients_.erase(id);
        auto now = Clock::now();
        turn = pool_.HandlerDone(self, healthy, now, actions);
        Carry(actions, now);
        if (turn == WorkerPool::Turn::End) {
            worker.running = false;  // from here on it needs no lock
            LeavePool();
        }
        lock.unlock();
        client.reset();
        if (turn == WorkerPool::Turn::End) return;
        lock.lock();
    }
    // Its place may be taken by a new thread, which joins this one first:
    // nothing after this may wait for the lock.
    worker.running = false;
    LeavePool();
}

ConnectionDispatcher::Client ConnectionDispatcher::Lead(std::unique_lock<std::mutex>& lock, WorkerPool::Source& source)
{
    if (pool_.Stopping()) return nullptr;
    ++listenerUsers_;
    Client client;
    bool backOff = false;
    while (!client && !pool_.Stopping()) {
        lock.unlock();
        if (std::exchange(backOff, false)) {
            pollfd stop{stopEvent_.Get(), POLLIN, 0};
            ::poll(&stop, 1, static_cast<int>(ShortageBackOff.count()));
        }
        sockaddr_in peer{};
        socklen_t peerSize = sizeof peer;
        // The listening socket is non-blocking: an empty queue returns at once.
        int fd = ::accept4(listener_->Get(), reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
        int error = fd < 0 ? errno : 0;
        int waitError = 0;
        bool listening = true;
        if (fd >= 0) {
            client = std::make_unique<TCustomIpClient>(FileDescriptor(fd), peer);
            source = peer.sin_addr.s_addr;
        } else if (error == EAGAIN || error == EWOULDBLOCK) {
            pollfd fds[2] = {{listener_->Get(), POLLIN, 0}, {stopEvent_.Get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) waitError = errno;
            listening = !(fds[0].revents & (POLLERR | POLLHUP | POLLNVAL));
        } else if (IsShortage(error)) {
            backOff = true;
        }
        lock.lock();
        if (waitError != 0) Report(waitError);
        if (fd < 0 && !IsShortage(error) && !IsRetryable(error) && error != EAGAIN && error != EWOULDBLOCK &&
            !pool_.Stopping())
            Report(error);             // not the listening socket shut down by Close
        if (!listening) StopLocked();  // the listening socket was shut down
    }
    LeaveListener();
    return client;
}

bool ConnectionDispatcher::Serve(const Client& client, std::unique_lock<std::mutex>& lock)
{
    lock.unlock();
    bool healthy = true;
    try {
        if (onAccept_) onAccept_(client.get());
    } catch (...) {
        healthy = false;  // the worker leaves the pool; the connection is still closed
    }
    lock.lock();
    return healthy;
}
TTcpServer::TTcpServer() = default;

TTcpServer::~TTcpServer()
{
    Close();
    std::vector<std::unique_ptr<ConnectionDispatcher>> stopped;
    {
        std::lock_guard lock(mutex_);
        stopped.swap(stopped_);
    }
    stopped.clear();  // joins every dispatch thread and worker
}

bool TTcpServer::Active() const
{
    std::lock_guard lock(mutex_);
    return socket_ != nullptr;
}

bool TTcpServer::Listening() const
{
    std::lock_guard lock(mutex_);
    return listening_ && !(dispatcher_ && dispatcher_->Failure());
}

int TTcpServer::OpenError() const
{
    std::lock_guard lock(mutex_);
    if (listening_ && dispatcher_ && dispatcher_->Failure()) return dispatcher_->Failure();
    return openError_;
}

void TTcpServer::SetActive(bool active)
{
    if (active == Active()) return;
    if (active)
        Open();
    else
        Close();
}

void TTcpServer::Fail(int error, std::vector<int>& errors)
{
    if (!listening_) openError_ = error;
    errors.push_back(error);
}

void TTcpServer::Open()
{
    std::vector<int> errors;
    std::function<void(int)> onError;
    {
        std::lock_guard lock(mutex_);
        onError = OnError;
        OpenLocked(errors);
    }
    for (int error : errors) RaiseError(onError, error);
}

void TTcpServer::OpenLocked(std::vector<int>& errors)
{
    ReleaseStopped();
    if (!socket_) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Fail(errno, errors);
        socket_ = std::make_shared<FileDescriptor>(fd);
        // A restart must be able to bind while the last run's connections sit
        // in TIME_WAIT; a second live server on the port still fails to bind.
        int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) Fail(errno, errors);
    }

    HostResolution host = ResolveHost(localHost_);
    if (host.error) return Fail(host.error, errors);
    PortResolution port = ResolvePort(localPort_);
    if (port.error) return Fail(port.error, errors);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = host.address;
    address.sin_port = port.port;
    int fd = socket_->Get();
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) return Fail(errno, errors);
    if (::listen(fd, Backlog) < 0) return Fail(errno, errors);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Fail(errno, errors);

    if (!dispatcher_) {
        auto onAccept = OnAccept;
        auto dispatcher = std::make_unique<ConnectionDispatcher>(
            socket_,
            [this, onAccept](TCustomIpClient* client) {
                if (onAccept) onAccept(this, client);
            },
            OnError, silentPeerLimit_, StartThread);
        if (int error = dispatcher->Start()) {
            // Nobody would take the connections the kernel queues: stop
            // listening at once. What was started has ended on return.
            dispatcher.reset();
            ::shutdown(fd, SHUT_RDWR);
            socket_.reset();
            return Fail(error, errors);
        }
        dispatcher_ = std::move(dispatcher);
    }
    listening_ = true;
    openError_ = 0;
}

// Dispatchers whose threads have all ended hold nothing worth keeping.
void TTcpServer::ReleaseStopped()
{
    std::erase_if(stopped_, [](const auto& dispatcher) { return dispatcher->Finished(); });
}

void TTcpServer::Close()
{
    std::lock_guard lock(mutex_);
    ReleaseStopped();
    if (dispatcher_) {
        dispatcher_->Stop();
        stopped_.push_back(std::move(dispatcher_));
    }
    listening_ = false;
    if (socket_) {
        // Refuse new connections now, even while a worker still holds the
        // descriptor; it is closed once the last user lets go of it.
        ::shutdown(socket_->Get(), SHUT_RDWR);
        socket_.reset();
    }
}

int TTcpServer::BoundPort() const
{
    std::lock_guard lock(mutex_);
    if (!socket_) return 0;
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(socket_->Get(), reinterpret_cast<sockaddr*>(&address), &size) < 0) return 0;
    return ntohs(address.sin_port);
}

void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) < 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) < 0) {
        // Then the server watches fewer connections; nothing else changes.
    }
}
