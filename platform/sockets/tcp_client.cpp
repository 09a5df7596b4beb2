#include "sockets/tcp_client.h"

#include "sockets/address.h"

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

// Resets the connection as the socket closes: the bytes still queued are
// dropped, and the peer is told at once.
void SetAbortive(int fd)
{
    linger abortive{1, 0};
    static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive));
}

// One look at a socket for its message.
SocketReading Look(int fd)
{
    SocketReading look;
    look.error = PendingError(fd);
    look.writable = Writable(fd);
    if (::ioctl(fd, SIOCOUTQ, &look.unacknowledged) < 0 && look.error == 0) look.error = errno;
    return look;
}

// How often an unacknowledged message is looked at: soon at first (a local
// network acknowledges within a millisecond), then less often.
constexpr milliseconds FirstAcknowledgementCheck{1};
constexpr milliseconds LastAcknowledgementCheck{50};

}  // namespace

// One message from its SendBuf to its result: carries out what the
// client's PressDelivery asks for it, and tells it what the socket, the
// lookup and the clock did. While the message is on the client's current
// socket the client owns that socket; once handed over, the delivery owns
// it, and the lookup of its destination too if that still runs. Each of its
// steps ends with at most one event fed to the client, which may destroy
// nothing of it before Reap.
class TTcpClient::Delivery {
public:
    using Press = PressDelivery::Press;
    using Event = PressDelivery::Event;

    Delivery(TTcpClient* client, Press press, int fd, std::string bytes, int flags, TSendDone identity,
             std::optional<sockaddr_in> destination)
        : client_(client),
          press_(press),
          fd_(fd),
          bytes_(std::move(bytes)),
          flags_(flags),
          identity_(std::move(identity)),
          destination_(destination),
          limit_(std::make_unique<QTimer>()),
          look_(std::make_unique<QTimer>())
    {
        limit_->setSingleShot(true);
        limit_->setTimerType(Qt::PreciseTimer);  // a coarse one may fire 5% early
        QObject::connect(limit_.get(), &QTimer::timeout, [this] { client_->Feed(press_, Event::LimitReached); });
        look_->setSingleShot(true);
        look_->setTimerType(Qt::PreciseTimer);
        QObject::connect(look_.get(), &QTimer::timeout, [this] { Step(); });
        Watch(fd);
    }

    // The limit runs from now.
    void StartLimit(milliseconds limit) { limit_->start(limit); }

    // The client's socket, and its lookup if one still runs, are now this
    // message's; when the lookup ends, the socket is connected to what it
    // found and port.
    void TakeSocket(FileDescriptor socket, std::unique_ptr<HostLookup> lookup, in_port_t port)
    {
        if (socket.Get() == fd_) owned_ = std::move(socket);
        if (!lookup) return;
        lookup_ = std::move(lookup);
        lookup_->SetDone([this, port](const HostResolution& host) {
            std::unique_ptr<HostLookup> finished = std::move(lookup_);
            if (host.error != 0) return client_->Feed(press_, Event::LookupFailed, host.error);
            destination_ = Destination(host.address, port);
            connectError_ = ConnectSocket(fd_, *destination_);
            client_->Feed(press_, Event::LookupDone);
        });
    }

    // The connection step for this message has been made on its socket:
    // error is 0, EINPROGRESS or why it failed.
    void Connecting(int error) { connectError_ = error; }

    // Actions.
    void Connect()
    {
        if (replace_) {
            // A fresh socket of its own in place of the dead one.
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) return client_->Feed(press_, Event::ConnectFailed, errno);
            owned_ = FileDescriptor(fd);
            fd_ = fd;
            KeepWatch(fd);  // at worst the connection goes without: the message does not depend on it
            Watch(fd);
            connectError_ = destination_ ? ConnectSocket(fd, *destination_) : EDESTADDRREQ;
        }
        if (connectError_ != 0 && connectError_ != EINPROGRESS)
            return client_->Feed(press_, Event::ConnectFailed, connectError_);
        Step();
    }

    void Write()
    {
        while (sent_ < bytes_.size()) {
            ssize_t n = ::send(fd_, bytes_.data() + sent_, bytes_.size() - sent_, flags_ | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Part of it, or none yet: the rest when the peer makes room.
                watch_->setEnabled(true);
                if (sent_ > 0 && !toldPart_) {
                    toldPart_ = true;
                    client_->Feed(press_, Event::WrittenPart);
                }
                return;
            }
            if (n < 0) return client_->Feed(press_, Event::ResetBeforeAck, errno);
            sent_ += static_cast<std::size_t>(n);
        }
        // The receiver takes a connection that ends with no byte as an empty message.
        if (bytes_.empty()) ::shutdown(fd_, SHUT_WR);
        watch_->setEnabled(false);
        client_->Feed(press_, Event::WrittenAll);
    }

    void WatchAck()
    {
        check_ = FirstAcknowledgementCheck;
        look_->start(check_);
    }

    // Abort: a reset, whatever is queued dropped. Close: the socket closed
    // gracefully. Either way a lookup still running is abandoned, and the
    // client's socket, if this message is on it, is taken over first.
    void End(bool abortive)
    {
        limit_->stop();
        look_->stop();
        Drop(abortive);
    }

    // The connection it was on is dead: the next Connect makes a fresh one.
    void Replace()
    {
        replace_ = true;
        Drop(false);
    }

    TSendDone Result(int count, int error, bool unconfirmed) const
    {
        TSendDone result = identity_;
        result.Count = count;
        result.Error = error;
        result.Unconfirmed = unconfirmed;
        return result;
    }

    int Size() const { return static_cast<int>(bytes_.size()); }
    int Sent() const { return static_cast<int>(sent_); }

    // Takes the message as far as the socket shows: one look, at most one event.
    void Step()
    {
        PressDelivery::Phase phase = PressDelivery::Phase::Over;
        auto found = client_->machine_.Presses().find(press_);
        if (found != client_->machine_.Presses().end()) phase = found->second.phase;
        if (phase == PressDelivery::Phase::Writing) return Write();
        SocketEvent event = Reading(phase, Look(fd_));
        if (event.any) return client_->Feed(press_, event.event, event.error);
        if (phase == PressDelivery::Phase::Connecting) {
            watch_->setEnabled(true);
        } else if (phase == PressDelivery::Phase::Acknowledging) {
            check_ = std::min(check_ * 2, LastAcknowledgementCheck);
            look_->start(check_);
        }
    }

private:
    // A graceful end leaves the client's socket to the client, which
    // replaces it at the next Connect, as it has carried a message.
    void Drop(bool abortive)
    {
        if (client_->current_ == press_) {
            if (abortive || replace_)
                client_->HandOver();
            else
                client_->current_ = 0;
        }
        watch_.reset();
        lookup_.reset();
        if (owned_.IsOpen()) {
            if (abortive) SetAbortive(owned_.Get());
            owned_.Reset();
        }
    }

    void Watch(int fd)
    {
        watch_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        watch_->setEnabled(false);
        QObject::connect(watch_.get(), &QSocketNotifier::activated, [this] {
            watch_->setEnabled(false);
            Step();
        });
    }

    TTcpClient* client_;
    Press press_;
    int fd_;
    FileDescriptor owned_;
    std::unique_ptr<HostLookup> lookup_;  // abandoned if the delivery goes first
    std::string bytes_;
    int flags_;
    TSendDone identity_;  // which SendBuf, and where it went
    std::optional<sockaddr_in> destination_;
    int connectError_ = EINPROGRESS;
    bool replace_ = false;
    bool toldPart_ = false;
    std::size_t sent_ = 0;
    milliseconds check_{FirstAcknowledgementCheck};
    std::unique_ptr<QTimer> limit_;
    std::unique_ptr<QTimer> look_;
    std::unique_ptr<QSocketNotifier> watch_;
};

TTcpClient::TTcpClient() : attemptTimer_(std::make_unique<QTimer>()), reaper_(std::make_unique<QTimer>())
{
    attemptTimer_->setSingleShot(true);
    attemptTimer_->setTimerType(Qt::PreciseTimer);  // a coarse one may fire 5% early
    QObject::connect(attemptTimer_.get(), &QTimer::timeout, [this] { AttemptTimedOut(); });
    reaper_->setSingleShot(true);
    QObject::connect(reaper_.get(), &QTimer::timeout, [this] { Reap(); });
}

// The window closes: messages still on their way are closed gracefully,
// with nobody left to tell how they went.
TTcpClient::~TTcpClient()
{
    closing_ = true;
    Carry(machine_.WindowClosed());
    Close();
    deliveries_.clear();
    over_.clear();
}

void TTcpClient::Feed(PressDelivery::Press press, PressDelivery::Event event, int error)
{
    Carry(machine_.Handle(press, event, error));
}

void TTcpClient::Carry(const std::vector<PressDelivery::Action>& actions)
{
    for (const PressDelivery::Action& action : actions) {
        auto found = deliveries_.find(action.press);
        if (found == deliveries_.end()) continue;
        Delivery& delivery = *found->second;
        switch (action.what) {
        case PressDelivery::Do::LookUp:
            break;  // its lookup runs already: the connection step started it
        case PressDelivery::Do::Connect:
            delivery.Connect();
            break;
        case PressDelivery::Do::Write:
            delivery.Write();
            break;
        case PressDelivery::Do::WatchAck:
            delivery.WatchAck();
            break;
        case PressDelivery::Do::Abort:
        case PressDelivery::Do::Close:
            // On a connection found dead, the message goes on with a fresh one.
            if (machine_.Open(action.press))
                delivery.Replace();
            else
                delivery.End(action.what == PressDelivery::Do::Abort);
            break;
        case PressDelivery::Do::Report:
            Report(action);
            break;
        }
    }
}

void TTcpClient::Report(const PressDelivery::Action& action)
{
    auto found = deliveries_.find(action.press);
    std::unique_ptr<Delivery> delivery = std::move(found->second);
    deliveries_.erase(found);
    machine_.Forget(action.press);
    if (current_ == action.press) current_ = 0;
    TSendDone done = delivery->Result(action.outcome == PressDelivery::Outcome::Sent ? delivery->Size() : 0,
                                      action.error, action.outcome == PressDelivery::Outcome::NotConfirmed);
    // It may be inside one of its own steps: it goes once they have returned.
    over_.push_back(std::move(delivery));
    if (!closing_) reaper_->start(0);
    if (action.outcome == PressDelivery::Outcome::Abandoned) return;  // nobody is left to tell
    if (OnSendResult) OnSendResult(this, done.Count, done.Error);
    if (OnSendDone) OnSendDone(this, done);
}

void TTcpClient::Reap()
{
    over_.clear();
}

void TTcpClient::HandOver()
{
    if (current_ == 0) return;
    auto found = deliveries_.find(current_);
    current_ = 0;
    if (found != deliveries_.end()) {
        found->second->TakeSocket(std::move(socket_), std::move(lookup_), lookupPort_);
    }
    Close();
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
    PortResolution port = NumericPort(remotePort_);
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
        if (current_ == 0) return;
        auto found = deliveries_.find(current_);
        if (found == deliveries_.end()) return;
        if (host.error != 0) return Feed(current_, PressDelivery::Event::LookupFailed, host.error);
        found->second->Connecting(error);
        Feed(current_, PressDelivery::Event::LookupDone);
    });
}

// Connects the socket to host and port unless either failed; returns 0 or why not.
int TTcpClient::ConnectStep(const HostResolution& host, const PortResolution& port, bool first, bool deferred)
{
    int error = host.error ? host.error : port.error;
    if (error == 0) {
        // A later connect call on the same socket belongs to the same attempt.
        if (!attemptTimer_->isActive()) attemptTimer_->start(answerLimit_);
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
// on it has a limit of its own, from its SendBuf.
void TTcpClient::AttemptTimedOut()
{
    if (current_ != 0 || !socket_.IsOpen() || connectError_ != 0 || lookup_ || Writable(socket_.Get())) return;
    AbandonAttempt(socket_.Get());
    connectError_ = ETIMEDOUT;
    Fail(ETIMEDOUT);
}

void TTcpClient::Close()
{
    attemptTimer_->stop();
    // A message on this socket goes on with it to the destination it was sent to.
    HandOver();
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
        if (current_ == 0 && !carried_) link = CheckLink(error, true);
        if (link == Link::Broken)
            Close();
        else
            keptIdle_ = link == Link::Usable;
    }
    if (!Active()) Open();
    return connected_;
}

int TTcpClient::SendBuf(const void* buffer, int size, int flags)
{
    using Start = PressDelivery::Start;
    PressDelivery::Press press = ++sends_;
    TSendDone identity{press, 0, 0, false, remoteHost_, remotePort_};
    bool keptIdle = keptIdle_;
    keptIdle_ = false;
    int error = 0;
    Start start = Start::Attempting;
    Link link = Link::Broken;
    if (current_ != 0) {
        error = EBUSY;  // one message per connection: Connect first
    } else {
        link = CheckLink(error, false);
    }
    std::optional<sockaddr_in> destination;
    if (host_ && current_ == 0) destination = Destination(host_->address, NumericPort(remotePort_).port);
    // Kept idle a moment ago and perhaps dead now: the write finds out, and
    // a fresh connection takes the message if so.
    bool onKeptIdle = keptIdle && (link == Link::Usable || (link == Link::Broken && destination));
    if (onKeptIdle)
        start = Start::KeptIdle;
    else if (link == Link::Broken)
        start = Start::Refused;
    else if (lookup_)
        start = Start::LookUp;
    std::string bytes(static_cast<const char*>(buffer), static_cast<std::size_t>(std::max(size, 0)));
    auto delivery = std::make_unique<Delivery>(this, press, socket_.Get(), std::move(bytes), flags, identity,
                                               destination);
    delivery->StartLimit(answerLimit_);
    if (start != Start::Refused) {
        carried_ = true;
        current_ = press;
        delivery->Connecting(connectError_ != 0 ? connectError_ : EINPROGRESS);
    }
    Delivery& started = *delivery;
    deliveries_[press] = std::move(delivery);
    Carry(machine_.Pressed(press, start, error));
    // The one on an attempt under way looks at once: it may be complete.
    if (start == Start::Attempting && machine_.Open(press)) started.Connect();
    return started.Sent() > 0 ? started.Sent() : -1;
}
