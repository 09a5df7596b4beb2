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

// One open's dispatch thread and worker pool. Its threads share one mutex.
// Workers wait on their condition; the dispatch thread waits in poll, on the
// listening socket and an event descriptor that Stop and the workers signal.
// Its waits have no time limit, except while a connection waits for a busy
// pool (silent peers are given up on a schedule then) and the short back-off
// while the process has no descriptors to spare.
class ConnectionDispatcher {
public:
    using AcceptHandler = std::function<void(TCustomIpClient*)>;
    using ErrorHandler = std::function<void(int)>;
    using Clock = std::chrono::steady_clock;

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
        bool handed = true;  // a pending connection was handed to it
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
    };

    void DispatchLoop();
    // With mutex_ held:
    Wait NextWait();
    std::optional<Clock::time_point> EndGraces(Clock::time_point now);
    std::optional<Clock::time_point> GiveUpSilentPeers(Clock::time_point now);
    void WorkerLoop(Worker& self);
    // Accepts and serves connections while any are pending. Returns false
    // when a handler threw, which ends the worker.
    bool ServePending();
    bool Serve(int fd, const sockaddr_in& peer);
    Worker& TakeWorker();     // with mutex_ held
    bool WorkerAvailable();   // with mutex_ held
    void WakeDispatcher();    // with mutex_ held
    void ReportError(int error);

    static constexpr std::chrono::milliseconds ShortageBackOff{100};

    const std::shared_ptr<FileDescriptor> listener_;
    const AcceptHandler onAccept_;
    const ErrorHandler onError_;
    const std::chrono::milliseconds silentPeerLimit_;
    FileDescriptor wakeEvent_;

    std::mutex mutex_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t nextWorker_ = 0;
    bool stopping_ = false;
    bool dispatcherWaiting_ = false;  // for news from the workers
    bool acceptInFlight_ = false;     // a handed worker has not tried its accept yet
    bool backOff_ = false;            // accept ran out of descriptors or memory
    bool tearingDown_ = false;
    std::map<int, Served> served_;  // by descriptor; woken on teardown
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

}  // namespace

ConnectionDispatcher::ConnectionDispatcher(std::shared_ptr<FileDescriptor> listener,
                                           AcceptHandler onAccept, ErrorHandler onError,
                                           std::chrono::milliseconds silentPeerLimit)
    : listener_(std::move(listener)),
      onAccept_(std::move(onAccept)),
      onError_(std::move(onError)),
      silentPeerLimit_(silentPeerLimit),
      wakeEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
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
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        for (auto& worker : workers_) worker->wake.notify_one();
    }
    std::uint64_t one = 1;
    if (::write(wakeEvent_.Get(), &one, sizeof one) < 0) {
        // The counter cannot overflow with one write; nothing else can fail here.
    }
}

void ConnectionDispatcher::WakeDispatcher()
{
    if (!std::exchange(dispatcherWaiting_, false)) return;
    std::uint64_t one = 1;
    if (::write(wakeEvent_.Get(), &one, sizeof one) < 0) {
        // As in Stop.
    }
}

void ConnectionDispatcher::ReportError(int error)
{
    if (onError_) onError_(error);
}

bool ConnectionDispatcher::WorkerAvailable()
{
    std::size_t live = 0;
    for (auto& worker : workers_) {
        if (worker->idle) return true;
        if (!worker->ended) ++live;
    }
    return live < TTcpServer::MaxWorkers;
}

ConnectionDispatcher::Wait ConnectionDispatcher::NextWait()
{
    auto now = Clock::now();
    Wait wait{true, std::nullopt};
    if (acceptInFlight_) {
        wait.listen = false;  // until the handed worker answers
    } else if (!WorkerAvailable()) {
        // Nobody waits: wait for a pending connection with no time limit.
        // Someone does: for news from a worker, or until it is time to look
        // at the silent peers again.
        wait.until = GiveUpSilentPeers(now);
        wait.listen = !wait.until;
    }
    std::optional<Clock::time_point> graceEnds = EndGraces(now);
    if (graceEnds && (!wait.until || *graceEnds < *wait.until)) wait.until = graceEnds;
    return wait;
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
    // Workers that finish may take the waiting connections themselves and
    // find silent peers there, without news for this thread: look again soon.
    return now + TTcpServer::GiveUpGrace;
}

void ConnectionDispatcher::DispatchLoop()
{
    for (;;) {
        Wait wait;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            if (std::exchange(backOff_, false)) {
                // Out of descriptors: give the process a moment instead of
                // spinning on a listen queue that stays readable.
                wait = {false, Clock::now() + ShortageBackOff};
            } else {
                wait = NextWait();
            }
            // Waiting for the listening socket alone, the workers' news
            // changes nothing, and they need not spend a wake-up on it.
            dispatcherWaiting_ = !wait.listen;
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
            continue;  // the loop looks at the new state
        }
        if (!wait.listen) continue;
        if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        if (fds[1].revents & POLLIN) {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            if (acceptInFlight_ || !WorkerAvailable()) continue;  // the pool filled meanwhile
            Worker& worker = TakeWorker();
            acceptInFlight_ = true;
            worker.wake.notify_one();
        }
    }

    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& worker : workers_) worker->wake.notify_one();
}

ConnectionDispatcher::Worker& ConnectionDispatcher::TakeWorker()
{
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        Worker& worker = *workers_[(nextWorker_ + i) % workers_.size()];
        if (worker.idle) {
            nextWorker_ = (nextWorker_ + i + 1) % workers_.size();
            worker.idle = false;
            worker.handed = true;
            return worker;
        }
    }
    // None idle and the pool has room (the dispatch loop waited for that):
    // start a worker, in the place of one that ended if there is one.
    std::unique_ptr<Worker>* slot = nullptr;
    for (auto& worker : workers_)
        if (worker->ended) slot = &worker;
    if (slot) {
        (*slot)->thread.join();
        *slot = std::make_unique<Worker>();
    } else {
        slot = &workers_.emplace_back(std::make_unique<Worker>());
    }
    Worker& worker = **slot;
    worker.thread = std::thread([this, &worker] { WorkerLoop(worker); });
    return worker;
}

void ConnectionDispatcher::WorkerLoop(Worker& self)
{
    std::unique_lock lock(mutex_);
    for (;;) {
        self.wake.wait(lock, [&] { return self.handed || stopping_; });
        if (!self.handed) break;
        self.handed = false;
        lock.unlock();
        bool healthy = ServePending();
        lock.lock();
        if (!healthy) break;
        self.idle = true;
        WakeDispatcher();
    }
    self.idle = false;
    self.ended = true;
    WakeDispatcher();
}

bool ConnectionDispatcher::ServePending()
{
    bool handOffAnswered = false;
    for (;;) {
        sockaddr_in peer{};
        socklen_t peerSize = sizeof peer;
        // The listening socket is non-blocking, so a worker that finds the
        // queue empty (another worker took the connection) returns at once.
        int fd = ::accept4(listener_->Get(), reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
        int error = fd < 0 ? errno : 0;
        {
            std::lock_guard lock(mutex_);
            if (!handOffAnswered) {
                acceptInFlight_ = false;
                handOffAnswered = true;
                WakeDispatcher();
            }
            if (IsShortage(error)) backOff_ = true;
        }
        if (fd < 0) {
            if (IsRetryable(error)) continue;
            if (error != EAGAIN && error != EWOULDBLOCK) ReportError(error);
            return true;
        }
        if (!Serve(fd, peer)) return false;
        std::lock_guard lock(mutex_);
        if (stopping_) return true;
    }
}

bool ConnectionDispatcher::Serve(int fd, const sockaddr_in& peer)
{
    auto client = std::make_unique<TCustomIpClient>(FileDescriptor(fd), peer);
    {
        std::lock_guard lock(mutex_);
        served_.emplace(fd, Served{client.get(), Clock::now(), std::nullopt});
        if (tearingDown_) ::shutdown(fd, SHUT_RDWR);
    }
    bool healthy = true;
    try {
        if (onAccept_) onAccept_(client.get());
    } catch (...) {
        healthy = false;  // the worker leaves the pool; the connection is still closed
    }
    {
        // Forget the descriptor before it is closed, so teardown never shuts
        // down a number that has been reused.
        std::lock_guard lock(mutex_);
        served_.erase(fd);
    }
    client.reset();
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
