#include "sockets/connection_dispatcher.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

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

void RaiseError(const std::function<void(int)>& onError, int error)
{
    if (!onError) return;
    try {
        onError(error);
    } catch (...) {
        // An error handler's own failure has nowhere further to go.
    }
}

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
    Sleep sleep;
    while (!pool_.Stopping()) {
        RaiseErrors(lock);
        if (pool_.Stopping()) break;
        auto now = Clock::now();
        LookAtHeld(now);
        PlanSleep(now, sleep);
        lock.unlock();
        SleepUntilWoken(sleep);
        lock.lock();
        FeedWhatWoke(sleep);
    }
    RaiseErrors(lock);
    dispatcherRunning_ = false;
    LeaveListener();
    LeavePool();
}

// Tells the pool which silent held connections have bytes now, if it asks,
// and what the time is; carries out what it decides.
void ConnectionDispatcher::LookAtHeld(Clock::time_point now)
{
    if (pool_.WantsPeerStates())
        for (WorkerPool::ConnectionId id : pool_.Silent())
            if (HasSomethingToRead(clients_.at(id)->Handle())) pool_.PeerReadable(id);
    WorkerPool::Actions actions;
    pool_.Look(now, actions);
    Carry(actions, now);
}

// What to wait for, as the pool names it: the listening socket unless
// descriptors ran short a moment ago, the silent watched connections, and
// the time of the pool's next deadline or the shortage's end.
void ConnectionDispatcher::PlanSleep(Clock::time_point now, Sleep& sleep)
{
    WorkerPool::Wait wait = pool_.DispatcherSleeps();
    if (shortageUntil_ && now >= *shortageUntil_) shortageUntil_.reset();
    sleep.listen = wait.listen && !shortageUntil_;
    sleep.until = wait.until;
    if (shortageUntil_ && (!sleep.until || *shortageUntil_ < *sleep.until)) sleep.until = shortageUntil_;

    sleep.fds.assign({{wakeEvent_.Get(), POLLIN, 0}, {listener_->Get(), POLLIN, 0}});
    sleep.watching.clear();
    if (wait.watch) {
        for (WorkerPool::ConnectionId id : pool_.WatchedSilent()) {
            sleep.fds.push_back({watched_.at(id)->Handle(), POLLIN | POLLRDHUP, 0});
            sleep.watching.push_back(id);
        }
    }
    if (!sleep.listen) sleep.fds[1].fd = -1;  // poll passes over it
}

// Without the lock. A watched connection a worker takes meanwhile may be
// served and closed before this returns; the pool then no longer knows its
// id, and what poll says of its number is passed over.
void ConnectionDispatcher::SleepUntilWoken(Sleep& sleep)
{
    sleep.ready = ::poll(sleep.fds.data(), sleep.fds.size(), PollTimeout(sleep.until));
    sleep.error = sleep.ready < 0 ? errno : 0;
    if (sleep.fds[0].revents != 0) {
        std::uint64_t count = 0;
        if (::read(wakeEvent_.Get(), &count, sizeof count) < 0) {
            // Already drained: nothing to do.
        }
    }
}

void ConnectionDispatcher::FeedWhatWoke(const Sleep& sleep)
{
    const pollfd& listener = sleep.fds[1];
    if (sleep.error != 0 && sleep.error != EINTR) {
        FailLocked(sleep.error);
    } else if (sleep.listen && (listener.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        StopLocked();  // the listening socket was shut down
    } else if (sleep.ready > 0) {
        for (std::size_t i = 0; i < sleep.watching.size(); ++i)
            if (sleep.fds[i + 2].revents != 0) pool_.PeerReadable(sleep.watching[i]);
        if (sleep.listen && (listener.revents & POLLIN)) AcceptToWatch(Clock::now());
    }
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
    WorkerPool::Turn turn = Ready(self);
    while (turn != WorkerPool::Turn::End) {
        if (turn == WorkerPool::Turn::Idle) {
            worker.wake.wait(lock, [&] { return pool_.WorkerAsked(self); });
            turn = Ready(self);
            continue;
        }
        WorkerPool::ConnectionId id = 0;
        Client client = TakeConnection(self, turn, lock, id);
        if (!client) {
            turn = Ready(self);  // woken with nothing: stopping
            continue;
        }
        turn = ServeHeld(self, id, client, lock);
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

WorkerPool::Turn ConnectionDispatcher::Ready(WorkerPool::WorkerId self)
{
    WorkerPool::Actions actions;
    auto now = Clock::now();
    WorkerPool::Turn turn = pool_.WorkerReady(self, now, actions);
    Carry(actions, now);
    return turn;
}

ConnectionDispatcher::Client ConnectionDispatcher::TakeConnection(WorkerPool::WorkerId self, WorkerPool::Turn turn,
                                                                  std::unique_lock<std::mutex>& lock,
                                                                  WorkerPool::ConnectionId& id)
{
    if (turn == WorkerPool::Turn::Serve) {
        id = pool_.Serving(self);
        auto taken = watched_.find(id);
        Client client = std::move(taken->second);
        watched_.erase(taken);
        return client;
    }
    WorkerPool::Source source = 0;
    Client client = Lead(lock, source);
    if (!client) return nullptr;
    WorkerPool::Actions actions;
    auto now = Clock::now();
    id = pool_.Accepted(self, source, now, actions);
    Carry(actions, now);
    return client;
}

ConnectionDispatcher::Client ConnectionDispatcher::Lead(std::unique_lock<std::mutex>& lock, WorkerPool::Source& source)
{
    if (pool_.Stopping()) return nullptr;
    ++listenerUsers_;
    Client client;
    bool backOff = false;
    while (!client && !pool_.Stopping()) {
        lock.unlock();
        Attempt attempt = AcceptOrWait(std::exchange(backOff, false));
        lock.lock();
        int error = attempt.error;
        backOff = IsShortage(error);
        if (attempt.waitError != 0) Report(attempt.waitError);
        if (error != 0 && !backOff && !IsRetryable(error) && error != EAGAIN && error != EWOULDBLOCK &&
            !pool_.Stopping())
            Report(error);                     // not the listening socket shut down by Close
        if (!attempt.listening) StopLocked();  // the listening socket was shut down
        client = std::move(attempt.client);
        source = attempt.source;
    }
    LeaveListener();
    return client;
}

// Without the lock: takes the next connection from the listen queue, or
// waits until there is one or the server stops, after waiting out a
// shortage of descriptors first if asked to.
ConnectionDispatcher::Attempt ConnectionDispatcher::AcceptOrWait(bool backOff)
{
    Attempt attempt;
    if (backOff) {
        pollfd stop{stopEvent_.Get(), POLLIN, 0};
        ::poll(&stop, 1, static_cast<int>(ShortageBackOff.count()));
    }
    sockaddr_in peer{};
    socklen_t peerSize = sizeof peer;
    // The listening socket is non-blocking: an empty queue returns at once.
    int fd = ::accept4(listener_->Get(), reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
    if (fd >= 0) {
        attempt.client = std::make_unique<TCustomIpClient>(FileDescriptor(fd), peer);
        attempt.source = peer.sin_addr.s_addr;
        return attempt;
    }
    attempt.error = errno;
    if (attempt.error == EAGAIN || attempt.error == EWOULDBLOCK) {
        pollfd fds[2] = {{listener_->Get(), POLLIN, 0}, {stopEvent_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) attempt.waitError = errno;
        attempt.listening = !(fds[0].revents & (POLLERR | POLLHUP | POLLNVAL));
    }
    return attempt;
}

WorkerPool::Turn ConnectionDispatcher::ServeHeld(WorkerPool::WorkerId self, WorkerPool::ConnectionId id,
                                                 const Client& client, std::unique_lock<std::mutex>& lock)
{
    clients_.emplace(id, client.get());
    bool healthy = closing_ || Serve(client, lock);
    // Forget the connection before it is closed, so teardown never shuts
    // down a descriptor number that has been reused.
    clients_.erase(id);
    WorkerPool::Actions actions;
    auto now = Clock::now();
    WorkerPool::Turn turn = pool_.HandlerDone(self, healthy, now, actions);
    Carry(actions, now);
    if (turn == WorkerPool::Turn::End) {
        workers_.at(self)->running = false;  // from here on it needs no lock
        LeavePool();
    }
    return turn;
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
