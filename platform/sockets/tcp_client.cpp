#include "sockets/tcp_client.h"

#include "sockets/address.h"
#include "sockets/client_socket.h"
#include "sockets/tcp_client_delivery.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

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
    if (!Active() && !OpenSocket()) return;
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

// A socket with the client's block mode and keepalive; false when the
// system gave none.
bool TTcpClient::OpenSocket()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Fail(errno);
        return false;
    }
    socket_ = FileDescriptor(fd);
    if (blockMode_ == bmNonBlocking) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) Fail(errno);
    }
    if (int error = KeepWatch(fd)) Fail(error);
    return true;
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
    std::optional<sockaddr_in> destination;
    if (host_ && current_ == 0) destination = Destination(host_->address, NumericPort(remotePort_).port);
    int error = 0;
    Start start = HowPressStarts(destination.has_value(), error);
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

PressDelivery::Start TTcpClient::HowPressStarts(bool destinationKnown, int& error)
{
    using Start = PressDelivery::Start;
    bool keptIdle = std::exchange(keptIdle_, false);
    Link link = Link::Broken;
    if (current_ != 0)
        error = EBUSY;  // one message per connection: Connect first
    else
        link = CheckLink(error, false);
    // Kept idle a moment ago and perhaps dead now: the write finds out, and
    // a fresh connection takes the message if so.
    if (keptIdle && (link == Link::Usable || (link == Link::Broken && destinationKnown))) return Start::KeptIdle;
    if (link == Link::Broken) return Start::Refused;
    if (lookup_) return Start::LookUp;
    return Start::Attempting;
}
