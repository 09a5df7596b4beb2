#include "tcp_client.h"

#include "address.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {

using std::chrono::milliseconds;

// connect() on a non-blocking socket: 0, or the errno (EINPROGRESS while the
// connection completes in the background).
int ConnectSocket(int fd, const sockaddr_in& destination)
{
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0) return errno;
    return 0;
}

sockaddr_in Destination(in_addr address, in_port_t port)
{
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr = address;
    destination.sin_port = port;
    return destination;
}

// Ends a connection attempt that is still being made: the kernel stops
// sending SYNs for it. The socket stays, unconnected.
void AbandonAttempt(int fd)
{
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    // Its result tells nothing: the attempt is given up either way and the
    // socket is closed or reused by the caller.
    static_cast<void>(::connect(fd, &none, sizeof none));
}

// The socket's pending error, or 0.
int PendingError(int fd)
{
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0) return errno;
    return error;
}

// Writable without waiting: connected (or failed, which the pending error tells).
bool Writable(int fd)
{
    pollfd state{fd, POLLOUT, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLOUT | POLLERR | POLLHUP));
}

// Keepalive with the client's short times; 0 or why it could not be set.
int KeepWatch(int fd)
{
    const int on = 1, idle = TTcpClient::KeepaliveIdle, interval = TTcpClient::KeepaliveInterval,
              count = TTcpClient::KeepaliveCount;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) < 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) < 0)
        return errno;
    return 0;
}

milliseconds Remaining(const QDeadlineTimer& deadline)
{
    return milliseconds(deadline.remainingTime());
}

// A peer's reset: on a connection it no longer held, it proves that nobody
// took the bytes. (EPIPE: the reset came after the peer's end of sending.)
bool IsReset(int error)
{
    return error == ECONNRESET || error == EPIPE;
}

// How often an unacknowledged message is looked at: soon at first (a local
// network acknowledges within a millisecond), then less often.
constexpr milliseconds FirstAcknowledgementCheck{1};
constexpr milliseconds LastAcknowledgementCheck{50};

}  // namespace

// One message from its SendBuf to its result, watched by the event loop:
// its connection completes (within the answer limit), its bytes are written,
// and the peer acknowledges them (within the answer limit). While the
// connection is the client's current one the client owns the socket; once it
// has been replaced, the delivery owns it, and the lookup of its destination
// too if that still runs. A message sent again has a socket of its own.
class TTcpClient::Delivery {
public:
    using Done = std::function<void(Delivery* self, int count, int error)>;

    struct Message {
        std::string bytes;
        int flags = 0;
        milliseconds limit{};
        // Where to send it again should its connection, kept idle before the
        // send, answer it with a reset; none for a connection made for it.
        std::optional<sockaddr_in> again;
    };

    Delivery(int fd, Message message, TSendDone identity, Done done)
        : fd_(fd),
          message_(std::move(message)),
          identity_(std::move(identity)),
          done_(std::move(done)),
          timer_(std::make_unique<QTimer>())
    {
        timer_->setSingleShot(true);
        timer_->setTimerType(Qt::PreciseTimer);  // a coarse one may fire 5% early
        QObject::connect(timer_.get(), &QTimer::timeout, [this] { Step(); });
        Watch(fd);
    }

    // The connection's connect call has been made (error: 0 or EINPROGRESS,
    // else why it failed) and must complete by deadline. Returns the bytes
    // written at once, or -1. May destroy the delivery.
    int Start(int error, QDeadlineTimer deadline)
    {
        if (error != 0 && error != EINPROGRESS) {
            Finish(0, error);
            return -1;
        }
        phase_ = Phase::Connecting;
        deadline_ = deadline;
        return Step();
    }

    // A still running lookup comes along; when it ends, the delivery connects
    // its socket to what was found and port.
    void TakeSocket(FileDescriptor socket, std::unique_ptr<HostLookup> lookup, in_port_t port, Done done)
    {
        done_ = std::move(done);
        // A message sent again has left the client's socket behind: it closes here.
        if (socket.Get() == fd_) owned_ = std::move(socket);
        if (!lookup) return;
        lookup_ = std::move(lookup);
        lookup_->SetDone([this, port](const HostResolution& host) {
            std::unique_ptr<HostLookup> finished = std::move(lookup_);
            int error = host.error != 0 ? host.error : ConnectSocket(fd_, Destination(host.address, port));
            Start(error, QDeadlineTimer(message_.limit));
        });
    }

    // The result of this delivery's SendBuf.
    TSendDone Result(int count, int error) const
    {
        TSendDone result = identity_;
        result.Count = count;
        result.Error = error;
        return result;
    }

private:
    // Resolving: the host name is still being looked up, and the socket is
    // not watched, as an unconnected socket counts as writable.
    enum class Phase { Resolving, Connecting, Writing, Acknowledging, Finished };

    void Watch(int fd)
    {
        watch_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        watch_->setEnabled(false);
        QObject::connect(watch_.get(), &QSocketNotifier::activated, [this] { Step(); });
    }

    // Takes the message as far as it goes now; returns the bytes written in
    // this step, or -1. May destroy the delivery.
    int Step()
    {
        int written = -1;
        int error = PendingError(fd_);
        if (error == 0 && (phase_ == Phase::Connecting || phase_ == Phase::Writing) && !Writable(fd_)) {
            if (!deadline_.hasExpired()) return Wait(true, Remaining(deadline_));
            if (phase_ == Phase::Connecting) AbandonAttempt(fd_);
            error = ETIMEDOUT;
        }
        if (error == 0 && phase_ == Phase::Connecting) phase_ = Phase::Writing;
        if (error == 0 && phase_ == Phase::Writing) {
            // Whatever the peer did with its own sending side, the message is written.
            while (error == 0 && sent_ < message_.bytes.size()) {
                ssize_t n = ::send(fd_, message_.bytes.data() + sent_, message_.bytes.size() - sent_,
                                   message_.flags | MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    deadline_ = QDeadlineTimer(message_.limit);  // the peer must make room by then
                    Wait(true, message_.limit);
                    return written;
                }
                if (n < 0) {
                    error = errno;
                    break;
                }
                sent_ += static_cast<std::size_t>(n);
                written = static_cast<int>(sent_);
            }
            if (error == 0) {
                // The receiver takes a connection that ends with no byte as an empty message.
                if (message_.bytes.empty()) ::shutdown(fd_, SHUT_WR);
                phase_ = Phase::Acknowledging;
                deadline_ = QDeadlineTimer(message_.limit);
                check_ = FirstAcknowledgementCheck;
            }
        }
        if (error == 0 && phase_ == Phase::Acknowledging) {
            // Bytes written but not yet acknowledged by the peer (its end of
            // sending, if one came, changes nothing here).
            int unacknowledged = 0;
            if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) < 0) error = errno;
            if (error == 0 && unacknowledged > 0) {
                if (deadline_.hasExpired()) {
                    error = ETIMEDOUT;
                } else {
                    Wait(false, std::min(check_, Remaining(deadline_)));
                    check_ = std::min(check_ * 2, LastAcknowledgementCheck);
                    return written;
                }
            }
        }
        if (error != 0 && IsReset(error) && message_.again) {
            SendAgain();
            return written;
        }
        Finish(error == 0 ? static_cast<int>(sent_) : 0, error);
        return written;
    }

    // Waits for the socket to be writable (socket) or for the time to pass.
    int Wait(bool socket, milliseconds time)
    {
        watch_->setEnabled(socket);
        timer_->start(std::max(time, milliseconds(0)));
        return -1;
    }

    // The message once more, on a fresh connection of its own.
    void SendAgain()
    {
        sockaddr_in destination = *message_.again;
        message_.again.reset();  // once
        watch_.reset();
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return Finish(0, errno);
        owned_ = FileDescriptor(fd);
        fd_ = fd;
        KeepWatch(fd);  // at worst the connection goes without: the message does not depend on it
        Watch(fd);
        sent_ = 0;
        Start(ConnectSocket(fd, destination), QDeadlineTimer(message_.limit));
    }

    void Finish(int count, int error)
    {
        phase_ = Phase::Finished;
        if (watch_) watch_->setEnabled(false);
        timer_->stop();
        // The callback may destroy this delivery (and its notifier, which Qt
        // allows from the notifier's own signal), so it is taken out first
        // and nothing here is touched after it.
        Done done = std::move(done_);
        done(this, count, error);
    }

    int fd_;
    FileDescriptor owned_;
    std::unique_ptr<HostLookup> lookup_;  // abandoned if the delivery goes first
    Message message_;
    TSendDone identity_;  // which SendBuf, and where it went
    std::size_t sent_ = 0;
    Phase phase_ = Phase::Resolving;
    QDeadlineTimer deadline_;
    milliseconds check_{};
    Done done_;
    std::unique_ptr<QTimer> timer_;
    std::unique_ptr<QSocketNotifier> watch_;
};

TTcpClient::TTcpClient() : attemptTimer_(std::make_unique<QTimer>())
{
    attemptTimer_->setSingleShot(true);
    attemptTimer_->setTimerType(Qt::PreciseTimer);  // a coarse one may fire 5% early
    QObject::connect(attemptTimer_.get(), &QTimer::timeout, [this] { AttemptTimedOut(); });
}

TTcpClient::~TTcpClient()
{
    Close();
    finishing_.clear();
}

void TTcpClient::SetRemoteHost(const std::string& host)
{
    if (host == remoteHost_) return;
    Close();
    remoteHost_ = host;
}

void TTcpClient::SetRemotePort(const std::string& port)
{
    if (port == remotePort_) return;
    Close();
    remotePort_ = port;
}

void TTcpClient::SetActive(bool active)
{
    if (active == Active()) return;
    if (active)
        Open();
    else
        Close();
}

void TTcpClient::Fail(int error)
{
    if (OnError) OnError(error);
}

void TTcpClient::Open()
{
    if (!Active()) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Fail(errno);
        socket_ = FileDescriptor(fd);
        if (blockMode_ == bmNonBlocking) {
            int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) Fail(errno);
        }
        if (int error = KeepWatch(fd)) Fail(error);
    }
    if (connected_) return;

    // The connection step. Only the first connect call on a socket can set the
    // flag: on Linux a later call returns 0 once the first attempt has
    // completed in the background, which is not "succeeded at once".
    bool first = !connectCalled_;
    connectCalled_ = true;
    if (lookup_) return Fail(EALREADY);  // this socket's step waits for its lookup
    PortResolution port = ResolvePort(remotePort_);
    bool nameToLookUp = !host_ && IsHostName(remoteHost_);
    if (nameToLookUp && blockMode_ == bmNonBlocking) {
        // A name server may take seconds to answer, or never: the name is
        // looked up off this thread and the step goes on when it is found.
        // With no port to connect to, there is nothing to look up for.
        if (port.error != 0) {
            ConnectStep(HostResolution{}, port, first);
            return;
        }
        StartLookup(port.port, first);
        return Fail(EINPROGRESS);
    }
    if (!host_) host_ = nameToLookUp ? LookUpName(remoteHost_) : ResolveHost(remoteHost_);
    ConnectStep(*host_, port, first);
}

void TTcpClient::StartLookup(in_port_t port, bool first)
{
    lookupPort_ = port;
    lookup_ = std::make_unique<HostLookup>(remoteHost_, LookUpName, [this, first](const HostResolution& host) {
        std::unique_ptr<HostLookup> finished = std::move(lookup_);
        host_ = host;
        PortResolution resolvedPort;
        resolvedPort.port = lookupPort_;
        int error = ConnectStep(host, resolvedPort, first, true);
        if (waiting_) waiting_->Start(error, attemptDeadline_);
    });
}

// Connects the socket to host and port unless either failed; returns 0 or why not.
int TTcpClient::ConnectStep(const HostResolution& host, const PortResolution& port, bool first, bool deferred)
{
    int error = host.error ? host.error : port.error;
    if (error == 0) {
        if (!attemptTimer_->isActive()) {
            // A later connect call on the same socket belongs to the same attempt.
            attemptDeadline_ = QDeadlineTimer(answerLimit_);
            attemptTimer_->start(answerLimit_);
        }
        error = ConnectSocket(socket_.Get(), Destination(host.address, port.port));
    }
    if (error != 0) {
        if (first && error != EINPROGRESS) connectError_ = error;
        // A step that waited for its lookup has told "in progress" already.
        if (!(deferred && error == EINPROGRESS)) Fail(error);
        return error;
    }
    if (first) {
        connected_ = true;
        if (OnConnect) OnConnect(this);
    }
    return 0;
}

// The connection attempt has had no answer within the limit. A message
// waiting on it ends by the same deadline on its own.
void TTcpClient::AttemptTimedOut()
{
    if (waiting_ || !socket_.IsOpen() || connectError_ != 0 || lookup_ || Writable(socket_.Get())) return;
    AbandonAttempt(socket_.Get());
    connectError_ = ETIMEDOUT;
    Fail(ETIMEDOUT);
}

void TTcpClient::Close()
{
    attemptTimer_->stop();
    if (waiting_) {
        // The message was sent to this destination: let it arrive there.
        waiting_->TakeSocket(std::move(socket_), std::move(lookup_), lookupPort_,
                             [this](Delivery* self, int count, int error) {
                                 auto done = std::find_if(finishing_.begin(), finishing_.end(),
                                                          [self](const auto& delivery) {
                                                              return delivery.get() == self;
                                                          });
                                 std::unique_ptr<Delivery> finished = std::move(*done);
                                 finishing_.erase(done);
                                 ReportSendResult(finished->Result(count, error));
                             });
        finishing_.push_back(std::move(waiting_));
    }
    lookup_.reset();  // nobody waits for it: abandoned
    if (connected_) {
        if (socket_.IsOpen() && ::shutdown(socket_.Get(), SHUT_RDWR) < 0) Fail(errno);
        connected_ = false;
    }
    if (Active() && socket_.Reset() < 0) Fail(errno);
    connectCalled_ = false;
    connectError_ = 0;
    carried_ = false;
    keptIdle_ = false;
    host_.reset();
}

TTcpClient::Link TTcpClient::CheckLink(int& error, bool endCounts) const
{
    if (!socket_.IsOpen()) {
        error = ENOTCONN;
        return Link::Broken;
    }
    if (connectError_ != 0) {
        error = connectError_;
        return Link::Broken;
    }
    if (lookup_) return Link::Connecting;  // connect has not even been called yet
    pollfd state{socket_.Get(), POLLIN | POLLOUT | POLLRDHUP, 0};
    if (::poll(&state, 1, 0) < 0) {
        error = errno;
        return Link::Broken;
    }
    if (!(state.revents & (POLLOUT | POLLERR | POLLHUP))) return Link::Connecting;
    error = PendingError(socket_.Get());
    if (error != 0) return Link::Broken;
    // The receiver never writes: anything to read means it ended the connection.
    if (endCounts && (state.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
        error = EPIPE;
        return Link::Broken;
    }
    return Link::Usable;
}

bool TTcpClient::Connect()
{
    keptIdle_ = false;
    if (Active()) {
        int error = 0;
        Link link = Link::Broken;
        // An idle connection whose peer has ended it (a receiver that gave
        // it up) is replaced; one made for this message is not, whatever
        // its peer does with its own sending side from now on.
        if (!waiting_ && !carried_) link = CheckLink(error, true);
        if (link == Link::Broken)
            Close();
        else
            keptIdle_ = link == Link::Usable;
    }
    if (!Active()) Open();
    return connected_;
}

void TTcpClient::ReportSendResult(const TSendDone& done)
{
    if (OnSendResult) OnSendResult(this, done.Count, done.Error);
    if (OnSendDone) OnSendDone(this, done);
}

int TTcpClient::SendBuf(const void* buffer, int size, int flags)
{
    TSendDone result{++sends_, 0, 0, remoteHost_, remotePort_};
    bool again = keptIdle_;
    keptIdle_ = false;
    if (waiting_) {
        result.Error = EBUSY;  // one message per connection: Connect first
        ReportSendResult(result);
        return -1;
    }
    int error = 0;
    Link link = CheckLink(error, false);
    if (link == Link::Broken) {
        result.Error = error;
        ReportSendResult(result);
        return -1;
    }
    carried_ = true;
    Delivery::Message message{std::string(static_cast<const char*>(buffer),
                                          static_cast<std::size_t>(std::max(size, 0))),
                              flags, answerLimit_, std::nullopt};
    if (again && link == Link::Usable && host_) {
        PortResolution port = ResolvePort(remotePort_);
        if (port.error == 0) message.again = Destination(host_->address, port.port);
    }
    waiting_ = std::make_unique<Delivery>(socket_.Get(), std::move(message), result,
                                          [this](Delivery*, int count, int error) {
                                              std::unique_ptr<Delivery> finished = std::move(waiting_);
                                              if (error != 0) connectError_ = error;
                                              ReportSendResult(finished->Result(count, error));
                                          });
    // Until the lookup has found the destination, the message waits for it.
    if (lookup_) return -1;
    return waiting_->Start(0, attemptDeadline_);
}
