/*
 * Carries one message over a socket without waiting on the UI thread. A write notifier and a
 * polling timer both lead to Step, which reads the message's phase from the client's state machine
 * and then writes, or turns a look at the socket into an event. Events go back through the
 * client's Feed, whose resulting actions may call into this object again, so Feed comes last on
 * its path.
 */
#include "sockets/tcp_client_delivery.h"

#include "sockets/client_socket.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace {

using std::chrono::milliseconds;

// How often an unacknowledged message is looked at: soon at first (a local
// network acknowledges within a millisecond), then less often.
constexpr milliseconds FirstAcknowledgementCheck{1};
constexpr milliseconds LastAcknowledgementCheck{50};

// One look at a socket for its message.
SocketReading Look(int fd)
{
    SocketReading look;
    look.error = PendingError(fd);
    look.writable = Writable(fd);
    // SIOCOUTQ gives the bytes in the send queue that the peer has not acknowledged. An error
    // already found is kept over a failure of this call.
    if (::ioctl(fd, SIOCOUTQ, &look.unacknowledged) < 0 && look.error == 0) look.error = errno;
    return look;
}

}  // namespace

TTcpClient::Delivery::Delivery(TTcpClient* client, Press press, int fd, std::string bytes, int flags,
                               TSendDone identity, std::optional<sockaddr_in> destination)
    : client_(client),
      press_(press),
      fd_(fd),
      bytes_(std::move(bytes)),
      flags_(flags),
      identity_(std::move(identity)),
      destination_(destination),
      check_(FirstAcknowledgementCheck),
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

void TTcpClient::Delivery::TakeSocket(FileDescriptor socket, std::unique_ptr<HostLookup> lookup, in_port_t port)
{
    if (socket.Get() == fd_) owned_ = std::move(socket);
    if (!lookup) return;
    lookup_ = std::move(lookup);
    // The port is captured by value because the client may be pointed at another destination
    // before the lookup ends.
    lookup_->SetDone([this, port](const HostResolution& host) { LookupDone(host, port); });
}

void TTcpClient::Delivery::LookupDone(const HostResolution& host, in_port_t port)
{
    // Held locally so the lookup outlives its own callback even when Feed leads to Drop, which
    // resets lookup_.
    std::unique_ptr<HostLookup> finished = std::move(lookup_);
    if (host.error != 0) return client_->Feed(press_, Event::LookupFailed, host.error);
    destination_ = Destination(host.address, port);
    // A failure is only stored here; Connect is what reports it as ConnectFailed.
    connectError_ = ConnectSocket(fd_, *destination_);
    client_->Feed(press_, Event::LookupDone);
}

void TTcpClient::Delivery::Connect()
{
    if (replace_ && !OpenFreshSocket()) return;
    if (connectError_ != 0 && connectError_ != EINPROGRESS)
        return client_->Feed(press_, Event::ConnectFailed, connectError_);
    Step();
}

bool TTcpClient::Delivery::OpenFreshSocket()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        client_->Feed(press_, Event::ConnectFailed, errno);
        return false;
    }
    owned_ = FileDescriptor(fd);
    fd_ = fd;
    KeepWatch(fd);  // at worst the connection goes without: the message does not depend on it
    // The old notifier was bound to the previous descriptor, so the new one needs its own.
    Watch(fd);
    connectError_ = destination_ ? ConnectSocket(fd, *destination_) : EDESTADDRREQ;
    return true;
}

void TTcpClient::Delivery::Write()
{
    while (sent_ < bytes_.size()) {
        ssize_t n = ::send(fd_, bytes_.data() + sent_, bytes_.size() - sent_, flags_ | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Part of it, or none yet: the rest when the peer makes room.
            watch_->setEnabled(true);
            // WrittenPart is fed at most once, and only when a byte has gone into the socket.
            if (sent_ > 0 && !toldPart_) {
                toldPart_ = true;
                client_->Feed(press_, Event::WrittenPart);
            }
            return;
        }
        if (n < 0) return client_->Feed(press_, Event::ResetBeforeAck, errno);
        // After a short write the loop goes on from the offset: with 10 bytes of which 4 were
        // taken, the next call offers 6 from position 4, so none goes twice.
        sent_ += static_cast<std::size_t>(n);
    }
    // The receiver takes a connection that ends with no byte as an empty message.
    if (bytes_.empty()) ::shutdown(fd_, SHUT_WR);
    watch_->setEnabled(false);
    client_->Feed(press_, Event::WrittenAll);
}

void TTcpClient::Delivery::WatchAck()
{
    check_ = FirstAcknowledgementCheck;
    look_->start(check_);
}

void TTcpClient::Delivery::End(bool abortive)
{
    limit_->stop();
    look_->stop();
    Drop(abortive);
}

void TTcpClient::Delivery::Replace()
{
    // Set before Drop, which reads it to take the socket from the client. limit_ keeps running, so
    // the replacement shares the message's original time.
    replace_ = true;
    Drop(false);
}

TSendDone TTcpClient::Delivery::Result(int count, int error, bool unconfirmed) const
{
    TSendDone result = identity_;
    result.Count = count;
    result.Error = error;
    result.Unconfirmed = unconfirmed;
    return result;
}

void TTcpClient::Delivery::Step()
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
        // Waits after the first 1 ms are 2, 4, 8, 16, 32 and then 50, because 64 exceeds the cap.
        check_ = std::min(check_ * 2, LastAcknowledgementCheck);
        look_->start(check_);
    }
}

// A graceful end leaves the client's socket to the client, which replaces
// it at the next Connect, as it has carried a message.
void TTcpClient::Delivery::Drop(bool abortive)
{
    if (client_->current_ == press_) {
        if (abortive || replace_)
            client_->HandOver();
        else
            client_->current_ = 0;
    }
    // The notifier goes before the descriptor it watches is closed.
    watch_.reset();
    lookup_.reset();
    if (owned_.IsOpen()) {
        if (abortive) SetAbortive(owned_.Get());
        owned_.Reset();
    }
}

void TTcpClient::Delivery::Watch(int fd)
{
    watch_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    // A connected socket is writable nearly all the time, so an enabled notifier would fire over
    // and over; it stays off until a step needs it.
    watch_->setEnabled(false);
    QObject::connect(watch_.get(), &QSocketNotifier::activated, [this] {
        watch_->setEnabled(false);
        Step();
    });
}
