#include "tcp_client.h"

#include "address.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {

// connect() on a non-blocking socket: 0, or the errno (EINPROGRESS while the
// connection completes in the background).
int ConnectSocket(int fd, in_addr address, in_port_t port)
{
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr = address;
    destination.sin_port = port;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0) return errno;
    return 0;
}

}  // namespace

// A message waiting for its connection to become writable, watched by the
// event loop. While the connection is the client's current one the client
// owns the socket; once it has been replaced, the delivery owns it, and the
// lookup of its destination too if that still runs.
class TTcpClient::Delivery {
public:
    using Done = std::function<void(Delivery* self, int count, int error)>;

    // started: the connection's connect call has been made. Until then (its
    // host name is still being looked up) the socket is not watched, as an
    // unconnected socket counts as writable.
    Delivery(int fd, std::string bytes, std::size_t alreadySent, bool started, Done done)
        : fd_(fd), bytes_(std::move(bytes)), sent_(alreadySent), done_(std::move(done)),
          watch_(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write))
    {
        watch_->setEnabled(started);
        QObject::connect(watch_.get(), &QSocketNotifier::activated, [this] { Continue(); });
    }

    // The connection step that waited for a lookup is over: error is the
    // connect call's (0 or EINPROGRESS: watch the socket), or why it failed.
    void ConnectionStarted(int error)
    {
        if (error == 0 || error == EINPROGRESS)
            watch_->setEnabled(true);
        else
            Finish(0, error);
    }

    // A still running lookup comes along; when it ends, the delivery connects
    // its socket to what was found and port.
    void TakeSocket(FileDescriptor socket, std::unique_ptr<HostLookup> lookup, in_port_t port, Done done)
    {
        owned_ = std::move(socket);
        done_ = std::move(done);
        if (!lookup) return;
        lookup_ = std::move(lookup);
        lookup_->SetDone([this, port](const HostResolution& host) {
            std::unique_ptr<HostLookup> finished = std::move(lookup_);
            ConnectionStarted(host.error != 0 ? host.error : ConnectSocket(fd_, host.address, port));
        });
    }

private:
    void Continue()
    {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) < 0) error = errno;
        while (error == 0 && sent_ < bytes_.size()) {
            ssize_t n = ::send(fd_, bytes_.data() + sent_, bytes_.size() - sent_, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // wait to be writable again
                if (errno != EINTR) error = errno;
                continue;
            }
            sent_ += static_cast<std::size_t>(n);
        }
        // The receiver takes a connection that ends with no byte as an empty message.
        if (error == 0 && bytes_.empty()) ::shutdown(fd_, SHUT_WR);
        Finish(error == 0 ? static_cast<int>(sent_) : 0, error);
    }

    void Finish(int count, int error)
    {
        watch_->setEnabled(false);
        // The callback may destroy this delivery (and its notifier, which Qt
        // allows from the notifier's own signal), so it is taken out first
        // and nothing here is touched after it.
        Done done = std::move(done_);
        done(this, count, error);
    }

    int fd_;
    FileDescriptor owned_;
    std::unique_ptr<HostLookup> lookup_;  // abandoned if the delivery goes first
    std::string bytes_;
    std::size_t sent_;
    Done done_;
    std::unique_ptr<QSocketNotifier> watch_;
};

TTcpClient::TTcpClient() = default;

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
        if (waiting_) waiting_->ConnectionStarted(error);
    });
}

// Connects the socket to host and port unless either failed; returns 0 or why not.
int TTcpClient::ConnectStep(const HostResolution& host, const PortResolution& port, bool first, bool deferred)
{
    int error = host.error ? host.error : port.error;
    if (error == 0) error = ConnectSocket(socket_.Get(), host.address, port.port);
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

void TTcpClient::Close()
{
    if (waiting_) {
        // The message was sent to this destination: let it arrive there.
        waiting_->TakeSocket(std::move(socket_), std::move(lookup_), lookupPort_,
                             [this](Delivery* self, int count, int error) {
            auto done = std::find_if(finishing_.begin(), finishing_.end(),
                                     [self](const auto& delivery) { return delivery.get() == self; });
            std::unique_ptr<Delivery> finished = std::move(*done);
            finishing_.erase(done);
            ReportSendResult(count, error);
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
    host_.reset();
}

TTcpClient::Link TTcpClient::CheckLink(int& error) const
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
    socklen_t size = sizeof error;
    error = 0;
    if (::getsockopt(socket_.Get(), SOL_SOCKET, SO_ERROR, &error, &size) < 0) error = errno;
    if (error != 0) return Link::Broken;
    // The receiver never writes: anything to read means it ended the connection.
    if (state.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) {
        error = EPIPE;
        return Link::Broken;
    }
    return Link::Usable;
}

bool TTcpClient::Connect()
{
    if (Active()) {
        int error = 0;
        if (waiting_ || carried_ || CheckLink(error) == Link::Broken) Close();
    }
    if (!Active()) Open();
    return connected_;
}

void TTcpClient::ReportSendResult(int count, int error)
{
    if (OnSendResult) OnSendResult(this, count, error);
}

int TTcpClient::SendBuf(const void* buffer, int size, int flags)
{
    std::string bytes(static_cast<const char*>(buffer), static_cast<std::size_t>(std::max(size, 0)));
    if (waiting_) {
        ReportSendResult(0, EBUSY);  // one message per connection: Connect first
        return -1;
    }
    int error = 0;
    Link link = CheckLink(error);
    std::size_t sent = 0;
    if (link == Link::Usable) {
        carried_ = true;
        while (sent < bytes.size()) {
            ssize_t n = ::send(socket_.Get(), bytes.data() + sent, bytes.size() - sent, flags | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                link = Link::Connecting;  // the rest waits until the socket is writable
                break;
            }
            if (n < 0) {
                error = errno;
                Fail(error);
                ReportSendResult(0, error);
                return -1;
            }
            sent += static_cast<std::size_t>(n);
        }
        if (link == Link::Usable) {
            // The receiver takes a connection that ends with no byte as an empty message.
            if (bytes.empty()) ::shutdown(socket_.Get(), SHUT_WR);
            ReportSendResult(static_cast<int>(sent), 0);
            return static_cast<int>(sent);
        }
    }
    if (link == Link::Connecting) {
        waiting_ = std::make_unique<Delivery>(socket_.Get(), std::move(bytes), sent, lookup_ == nullptr,
                                              [this](Delivery*, int count, int error) {
                                                  std::unique_ptr<Delivery> finished = std::move(waiting_);
                                                  if (error != 0) connectError_ = error;
                                                  carried_ = true;
                                                  ReportSendResult(count, error);
                                              });
        return -1;
    }
    ReportSendResult(0, error);
    return -1;
}
