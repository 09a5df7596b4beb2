#include "tcp_server.h"

#include "address.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

// One open's dispatch thread and worker pool. Its threads share one mutex;
// every wait below is on a condition or on poll, never on a timer, except the
// short back-off while the process has no descriptors to spare.
class ConnectionDispatcher {
public:
    using AcceptHandler = std::function<void(TCustomIpClient*)>;
    using ErrorHandler = std::function<void(int)>;

    ConnectionDispatcher(std::shared_ptr<FileDescriptor> listener, AcceptHandler onAccept,
                         ErrorHandler onError);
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

    void DispatchLoop();
    void WorkerLoop(Worker& self);
    // Accepts and serves connections while any are pending. Returns false
    // when a handler threw, which ends the worker.
    bool ServePending();
    bool Serve(int fd, const sockaddr_in& peer);
    Worker& TakeWorker();  // with mutex_ held
    void ReportError(int error);

    static constexpr int ShortageBackOffMs = 100;

    const std::shared_ptr<FileDescriptor> listener_;
    const AcceptHandler onAccept_;
    const ErrorHandler onError_;
    FileDescriptor stopEvent_;

    std::mutex mutex_;
    std::condition_variable dispatcherWake_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t nextWorker_ = 0;
    bool stopping_ = false;
    bool acceptInFlight_ = false;  // a handed worker has not tried its accept yet
    bool backOff_ = false;         // accept ran out of descriptors or memory
    bool tearingDown_ = false;
    std::set<int> served_;  // connections being served, woken on teardown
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

}  // namespace

ConnectionDispatcher::ConnectionDispatcher(std::shared_ptr<FileDescriptor> listener,
                                           AcceptHandler onAccept, ErrorHandler onError)
    : listener_(std::move(listener)),
      onAccept_(std::move(onAccept)),
      onError_(std::move(onError)),
      stopEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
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
        for (int fd : served_) ::shutdown(fd, SHUT_RDWR);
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
    dispatcherWake_.notify_one();
    std::uint64_t one = 1;
    if (::write(stopEvent_.Get(), &one, sizeof one) < 0) {
        // The counter cannot overflow with one write; nothing else can fail here.
    }
}

void ConnectionDispatcher::ReportError(int error)
{
    if (onError_) onError_(error);
}

void ConnectionDispatcher::DispatchLoop()
{
    for (;;) {
        bool backOff;
        {
            std::unique_lock lock(mutex_);
            dispatcherWake_.wait(lock, [this] {
                if (stopping_) return true;
                if (acceptInFlight_) return false;
                std::size_t live = 0;
                for (auto& worker : workers_) {
                    if (worker->idle) return true;
                    if (!worker->ended) ++live;
                }
                return live < TTcpServer::MaxWorkers;
            });
            if (stopping_) break;
            backOff = std::exchange(backOff_, false);
        }

        pollfd fds[2] = {{listener_->Get(), POLLIN, 0}, {stopEvent_.Get(), POLLIN, 0}};
        if (backOff) {
            // Out of descriptors: give the process a moment instead of spinning
            // on a listen queue that stays readable.
            ::poll(&fds[1], 1, ShortageBackOffMs);
            continue;
        }
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            ReportError(errno);
            break;
        }
        if (fds[1].revents != 0) continue;  // Stop(): the loop sees stopping_
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        if (fds[0].revents & POLLIN) {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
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
        dispatcherWake_.notify_one();
    }
    self.idle = false;
    self.ended = true;
    dispatcherWake_.notify_one();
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
                dispatcherWake_.notify_one();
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
        served_.insert(fd);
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
            OnError);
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
