#include "tcp_server.h"

#include "address.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

// One open's worker pool and dispatch thread. Its threads share one mutex.
//
// The workers take turns at the listening socket: one of them, the leader,
// waits for a pending connection, accepts it, steps down and serves it on its
// own thread, then leads again if nobody has taken over. Under load a message
// so costs no wake-up at all.
//
// While the leader serves, nobody watches the socket, and its handler may
// wait for a peer that has not written yet. So the dispatch thread looks in
// on a short tick while leaders step down: once a handler has kept the last
// leader for a whole tick, an idle worker is woken to lead in its place
// (taking them in turn), or a new one started while the pool has room. A
// silent peer keeps one worker, as any handler waiting for it would, and
// holds up the connections after it for a tick or two at most. While all 10
// workers are busy the dispatch thread waits for a pending connection and
// gives up silent peers on a schedule, as described in the header.
// Otherwise it waits with no time limit, and so does the leader: an idle
// server uses no processor time.
class ConnectionDispatcher {
public:
    using AcceptHandler = std::function<void(TCustomIpClient*)>;
    using ErrorHandler = std::function<void(int)>;
    using Clock = std::chrono::steady_clock;
    using Client = std::unique_ptr<TCustomIpClient>;

    ConnectionDispatcher(std::shared_ptr<FileDescriptor> listener, AcceptHandler onAccept,
                         ErrorHandler onError, std::chrono::milliseconds silentPeerLimit);
    ~ConnectionDispatcher();
    ConnectionDispatcher(const ConnectionDispatcher&) = delete;
    ConnectionDispatcher& operator=(const ConnectionDispatcher&) = delete;

    // Asks the dispatch thread and the workers to end; waits for nothing.
    void Stop();

private:
    struct Worker {
        std::thread thread;
        std::condition_variable wake;
        bool promoted = false;  // asked to lead
        bool idle = false;
        bool ended = false;
    };

    // A connection a worker is serving.
    struct Served {
        TCustomIpClient* client;
        Clock::time_point since;
        std::optional<Clock::time_point> graceEnds;  // set once given up
        bool readEnded = false;
    };

    // What the dispatch thread waits for next.
    struct Wait {
        bool listen;  // also for a pending connection
        std::optional<Clock::time_point> until;
        bool ticking;  // until is a look at the leadership
    };

    void DispatchLoop();
    void WorkerLoop(Worker& self);
    // Leads until it has a connection to serve itself; nothing once stopping.
    Client Lead(std::unique_lock<std::mutex>& lock);
    bool Serve(Client client, std::unique_lock<std::mutex>& lock);
    bool Stopping();
    void ReportError(int error);

    // With mutex_ held:
    Wait NextWait();
    std::optional<Clock::time_point> LookAfterLeadership(Clock::time_point now);
    std::optional<Clock::time_point> EndGraces(Clock::time_point now);
    std::optional<Clock::time_point> GiveUpSilentPeers(Clock::time_point now);
    void Promote();
    Worker* StartWorker();
    void StepDown();
    void StopLocked();
    void WakeDispatcher();
    bool PoolFull() const { return served_.size() >= TTcpServer::MaxWorkers; }

    // How long a handler may keep the last leader before another worker is
    // woken to lead: well above a quick handler's run, well below what a
    // person or a waiting sender would notice.
    static constexpr std::chrono::milliseconds LeaderlessTick{2};
    static constexpr std::chrono::milliseconds ShortageBackOff{100};

    const std::shared_ptr<FileDescriptor> listener_;
    const AcceptHandler onAccept_;
    const ErrorHandler onError_;
    const std::chrono::milliseconds silentPeerLimit_;
    FileDescriptor wakeEvent_;  // for the dispatch thread
    FileDescriptor stopEvent_;  // for the leader; stays set once stopping

    std::mutex mutex_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t nextWorker_ = 0;
    bool leading_ = false;            // a worker waits for pending connections
    bool leaderComing_ = false;       // a worker has been asked to lead
    std::uint64_t stepDowns_ = 0;     // times a leader stepped down to serve
    std::uint64_t stepDownsSeen_ = 0; // as the dispatch thread last looked
    Clock::time_point lookedAt_;      // when it last saw a step-down
    bool stopping_ = false;
    bool dispatcherWaiting_ = false;  // for news from the workers
    bool tearingDown_ = false;
    // By descriptor: every connection accepted and not yet closed (a leader
    // registers the one it accepts before it lets go of the lock). Woken on
    // teardown.
    std::map<int, Served> served_;
    std::thread dispatchThread_;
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

// Connections in a listening socket's queue, handshake done, not accepted.
std::size_t ListenQueueLength(int listener)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) < 0) return 0;
    return info.tcpi_unacked;  // for a listening socket: its accept queue
}

// Whether the peer has written or ended, so a receive would return at once.
bool HasSomethingToRead(int fd)
{
    pollfd state{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&state, 1, 0) > 0 && state.revents != 0;
}

int MillisecondsUntil(std::chrono::steady_clock::time_point when)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

void Signal(const FileDescriptor& event)
{
    std::uint64_t one = 1;
    if (::write(event.Get(), &one, sizeof one) < 0) {
        // The counter cannot overflow with one write; nothing else can fail here.
    }
}

}  // namespace

ConnectionDispatcher::ConnectionDispatcher(std::shared_ptr<FileDescriptor> listener,
                                           AcceptHandler onAccept, ErrorHandler onError,
                                           std::chrono::milliseconds silentPeerLimit)
    : listener_(std::move(listener)),
      onAccept_(std::move(onAccept)),
      onError_(std::move(onError)),
      silentPeerLimit_(silentPeerLimit),
      wakeEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      stopEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    {
        std::lock_guard lock(mutex_);
        Promote();  // the first leader
    }
    dispatchThread_ = std::thread([this] { DispatchLoop(); });
}

ConnectionDispatcher::~ConnectionDispatcher()
{
    Stop();
    {
        // Wake every handler still waiting on its peer; a worker that has
        // just accepted sees tearingDown_ when it registers.
        std::lock_guard lock(mutex_);
        tearingDown_ = true;
        for (auto& [fd, served] : served_) ::shutdown(fd, SHUT_RDWR);
    }
    dispatchThread_.join();
    for (auto& worker : workers_)
        if (worker->thread.joinable()) worker->thread.join();
}

void ConnectionDispatcher::Stop()
{
    std::lock_guard lock(mutex_);
    if (!stopping_) StopLocked();
}

void ConnectionDispatcher::StopLocked()
{
    stopping_ = true;
    Signal(stopEvent_);
    Signal(wakeEvent_);
    for (auto& worker : workers_) worker->wake.notify_one();
}

void ConnectionDispatcher::WakeDispatcher()
{
    if (std::exchange(dispatcherWaiting_, false)) Signal(wakeEvent_);
}

void ConnectionDispatcher::ReportError(int error)
{
    if (onError_) onError_(error);
}

ConnectionDispatcher::Wait ConnectionDispatcher::NextWait()
{
    auto now = Clock::now();
    Wait wait{false, LookAfterLeadership(now), false};
    wait.ticking = wait.until.has_value();
    if (PoolFull()) {
        // All workers busy. Nobody waits: wait for a pending connection with
        // no time limit. Someone does: for news from a worker, or until it is
        // time to look at the silent peers again.
        wait.until = GiveUpSilentPeers(now);
        wait.listen = !wait.until;
    }
    std::optional<Clock::time_point> graceEnds = EndGraces(now);
    if (graceEnds && (!wait.until || *graceEnds < *wait.until)) wait.until = graceEnds;
    return wait;
}

// Returns when to look again: a tick after the latest step-down seen, or
// nothing while a leader waits and none has stepped down since.
std::optional<ConnectionDispatcher::Clock::time_point> ConnectionDispatcher::LookAfterLeadership(Clock::time_point now)
{
    if (stepDowns_ != std::exchange(stepDownsSeen_, stepDowns_)) {
        lookedAt_ = now;
        return now + LeaderlessTick;
    }
    if (leading_ || leaderComing_ || PoolFull()) return std::nullopt;
    // Nobody leads, and nobody has stepped down since the last look.
    if (now - lookedAt_ < LeaderlessTick) return lookedAt_ + LeaderlessTick;
    Promote();  // the last leader has been serving for a whole tick
    return std::nullopt;
}

// Ends the read side of given-up connections whose grace is over, so their
// handlers' receives return. Returns when the next grace ends.
std::optional<ConnectionDispatcher::Clock::time_point> ConnectionDispatcher::EndGraces(Clock::time_point now)
{
    std::optional<Clock::time_point> next;
    for (auto& [fd, served] : served_) {
        if (!served.graceEnds || served.readEnded) continue;
        if (now >= *served.graceEnds) {
            ::shutdown(fd, SHUT_RD);
            served.readEnded = true;
        } else if (!next || *served.graceEnds < *next) {
            next = served.graceEnds;
        }
    }
    return next;
}

// All workers are busy. For each connection waiting in the listen queue, give
// up one that has been silent for the limit, the longest silent first, unless
// enough are already on their way out. Returns when to look again, or nothing
// when nobody waits.
std::optional<ConnectionDispatcher::Clock::time_point> ConnectionDispatcher::GiveUpSilentPeers(Clock::time_point now)
{
    std::size_t waiting = ListenQueueLength(listener_->Get());
    if (waiting == 0) return std::nullopt;
    std::size_t leaving = 0;
    std::vector<std::pair<Clock::time_point, Served*>> silent;
    for (auto& [fd, served] : served_) {
        if (served.graceEnds)
            ++leaving;
        else
            silent.emplace_back(served.since, &served);
    }
    std::sort(silent.begin(), silent.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [since, served] : silent) {
        if (leaving >= waiting) break;
        if (now - since < silentPeerLimit_) return since + silentPeerLimit_;  // the rest are younger still
        int fd = served->client->Handle();
        if (HasSomethingToRead(fd)) continue;  // its handler is about to finish
        // End our side first: the peer learns of it, and what it wrote
        // before then still arrives during the grace.
        served->client->MarkGivenUp();
        ::shutdown(fd, SHUT_WR);
        served->graceEnds = now + TTcpServer::GiveUpGrace;
        ++leaving;
    }
    // Workers that finish lead again and may take the waiting connections
    // themselves and find silent peers there, without news for this thread:
    // look again soon.
    return now + TTcpServer::GiveUpGrace;
}

void ConnectionDispatcher::DispatchLoop()
{
    for (;;) {
        Wait wait;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            wait = NextWait();
            // On a tick it looks anyway: the workers need not spend a
            // wake-up on their news.
            dispatcherWaiting_ = !wait.ticking;
        }

        pollfd fds[2] = {{wakeEvent_.Get(), POLLIN, 0}, {listener_->Get(), POLLIN, 0}};
        int ready = ::poll(fds, wait.listen ? 2 : 1, wait.until ? MillisecondsUntil(*wait.until) : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            ReportError(errno);
            break;
        }
        if (fds[0].revents != 0) {
            std::uint64_t count;
            if (::read(wakeEvent_.Get(), &count, sizeof count) < 0) {
                // Already drained: nothing to do.
            }
        }
        if (wait.listen && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL))) break;
    }

    std::lock_guard lock(mutex_);
    StopLocked();
}

// Wakes an idle worker to lead, or starts one while the pool has room.
void ConnectionDispatcher::Promote()
{
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        Worker& worker = *workers_[(nextWorker_ + i) % workers_.size()];
        if (worker.idle) {
            nextWorker_ = (nextWorker_ + i + 1) % workers_.size();
            worker.idle = false;
            worker.promoted = true;
            worker.wake.notify_one();
            leaderComing_ = true;
            return;
        }
    }
    if (StartWorker()) leaderComing_ = true;
}

// A new worker, in the place of one that ended if there is one; nothing when
// the pool is full. It starts by leading.
ConnectionDispatcher::Worker* ConnectionDispatcher::StartWorker()
{
    std::unique_ptr<Worker>* slot = nullptr;
    std::size_t live = 0;
    for (auto& worker : workers_) {
        if (worker->ended)
            slot = &worker;
        else
            ++live;
    }
    if (live >= TTcpServer::MaxWorkers) return nullptr;
    if (slot) {
        (*slot)->thread.join();  // it has ended: it only had to return
        *slot = std::make_unique<Worker>();
    } else {
        slot = &workers_.emplace_back(std::make_unique<Worker>());
    }
    Worker& worker = **slot;
    worker.promoted = true;
    worker.thread = std::thread([this, &worker] { WorkerLoop(worker); });
    return &worker;
}

void ConnectionDispatcher::StepDown()
{
    leading_ = false;
    ++stepDowns_;
    WakeDispatcher();
}

void ConnectionDispatcher::WorkerLoop(Worker& self)
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) break;
        if (leading_ || (leaderComing_ && !self.promoted)) {
            // Someone else leads, or has been asked to.
            if (self.promoted) leaderComing_ = false;
            self.promoted = false;
            self.idle = true;
            self.wake.wait(lock, [&] { return self.promoted || stopping_; });
            self.idle = false;
            continue;
        }
        self.promoted = false;
        // Lead returns with the lock still held, so the connection is in
        // served_ before anyone can count the pool.
        Client client = Lead(lock);
        if (client && !Serve(std::move(client), lock)) break;
    }
    self.idle = false;
    self.ended = true;
    WakeDispatcher();
}

ConnectionDispatcher::Client ConnectionDispatcher::Lead(std::unique_lock<std::mutex>& lock)
{
    leading_ = true;
    leaderComing_ = false;
    bool backOff = false;
    while (!stopping_) {
        lock.unlock();
        if (std::exchange(backOff, false)) {
            // Out of descriptors: give the process a moment instead of
            // spinning on a listen queue that stays readable.
            pollfd stop{stopEvent_.Get(), POLLIN, 0};
            ::poll(&stop, 1, static_cast<int>(ShortageBackOff.count()));
        }
        sockaddr_in peer{};
        socklen_t peerSize = sizeof peer;
        // The listening socket is non-blocking: an empty queue returns at once.
        int fd = ::accept4(listener_->Get(), reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
        if (fd >= 0) {
            Client client = std::make_unique<TCustomIpClient>(FileDescriptor(fd), peer);
            lock.lock();
            StepDown();
            return client;
        }
        int error = errno;
        bool listening = true;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            pollfd fds[2] = {{listener_->Get(), POLLIN, 0}, {stopEvent_.Get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) ReportError(errno);
            listening = !(fds[0].revents & (POLLERR | POLLHUP | POLLNVAL));
        } else if (IsShortage(error)) {
            backOff = true;
        } else if (!IsRetryable(error) && !Stopping()) {
            ReportError(error);  // not the listening socket shut down by Close
        }
        lock.lock();
        if (!listening) {
            StopLocked();  // the listening socket was shut down
            break;
        }
    }
    leading_ = false;
    return nullptr;
}

bool ConnectionDispatcher::Stopping()
{
    std::lock_guard lock(mutex_);
    return stopping_;
}

// Called and returns with the lock held; false when the handler threw.
bool ConnectionDispatcher::Serve(Client client, std::unique_lock<std::mutex>& lock)
{
    int fd = client->Handle();
    served_.emplace(fd, Served{client.get(), Clock::now(), std::nullopt});
    if (tearingDown_) ::shutdown(fd, SHUT_RDWR);
    lock.unlock();
    bool healthy = true;
    try {
        if (onAccept_) onAccept_(client.get());
    } catch (...) {
        healthy = false;  // the worker leaves the pool; the connection is still closed
    }
    lock.lock();
    // Forget the descriptor before it is closed, so teardown never shuts down
    // a number that has been reused. The place goes with it, so a connection
    // given up counts as leaving until its place is free.
    served_.erase(fd);
    WakeDispatcher();  // one waiting on a full pool looks at the free place
    lock.unlock();
    client.reset();
    lock.lock();
    return healthy;
}

TTcpServer::TTcpServer() = default;

TTcpServer::~TTcpServer()
{
    Close();
    stopped_.clear();  // joins every dispatch thread and worker
}

void TTcpServer::SetActive(bool active)
{
    if (active == Active()) return;
    if (active)
        Open();
    else
        Close();
}

void TTcpServer::Fail(int error)
{
    if (!listening_) openError_ = error;
    if (OnError) OnError(error);
}

void TTcpServer::Open()
{
    if (!socket_) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Fail(errno);
        socket_ = std::make_shared<FileDescriptor>(fd);
        // A restart must be able to bind while the last run's connections sit
        // in TIME_WAIT; a second live server on the port still fails to bind.
        int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) Fail(errno);
    }

    HostResolution host = ResolveHost(localHost_);
    if (host.error) return Fail(host.error);
    PortResolution port = ResolvePort(localPort_);
    if (port.error) return Fail(port.error);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = host.address;
    address.sin_port = port.port;
    int fd = socket_->Get();
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) return Fail(errno);
    if (::listen(fd, Backlog) < 0) return Fail(errno);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Fail(errno);
    listening_ = true;
    openError_ = 0;

    if (!dispatcher_) {
        auto onAccept = OnAccept;
        dispatcher_ = std::make_unique<ConnectionDispatcher>(
            socket_,
            [this, onAccept](TCustomIpClient* client) {
                if (onAccept) onAccept(this, client);
            },
            OnError, silentPeerLimit_);
    }
}

void TTcpServer::Close()
{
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
    if (!socket_) return 0;
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(socket_->Get(), reinterpret_cast<sockaddr*>(&address), &size) < 0) return 0;
    return ntohs(address.sin_port);
}
