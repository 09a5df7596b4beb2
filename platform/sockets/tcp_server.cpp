#include "sockets/tcp_server.h"

#include "sockets/address.h"
#include "sockets/connection_dispatcher.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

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
    if (!socket_ && !MakeSocket(errors)) return;
    if (int error = BindAndListen()) return Fail(error, errors);
    if (!dispatcher_) {
        if (int error = StartDispatcher()) return Fail(error, errors);
    }
    listening_ = true;
    openError_ = 0;
}

bool TTcpServer::MakeSocket(std::vector<int>& errors)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Fail(errno, errors);
        return false;
    }
    socket_ = std::make_shared<FileDescriptor>(fd);
    // A restart must be able to bind while the last run's connections sit
    // in TIME_WAIT; a second live server on the port still fails to bind.
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) Fail(errno, errors);
    return true;
}

// Binds to LocalHost and LocalPort and listens, without blocking; 0 or why not.
int TTcpServer::BindAndListen()
{
    HostResolution host = ResolveHost(localHost_);
    if (host.error) return host.error;
    PortResolution port = ResolvePort(localPort_);
    if (port.error) return port.error;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = host.address;
    address.sin_port = port.port;
    int fd = socket_->Get();
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) return errno;
    if (::listen(fd, Backlog) < 0) return errno;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    return 0;
}

// 0, or why not: then nobody would take the connections the kernel queues,
// so the server stops listening at once. What was started has ended on return.
int TTcpServer::StartDispatcher()
{
    auto onAccept = OnAccept;
    auto dispatcher = std::make_unique<ConnectionDispatcher>(
        socket_,
        [this, onAccept](TCustomIpClient* client) {
            if (onAccept) onAccept(this, client);
        },
        OnError, silentPeerLimit_, StartThread);
    if (int error = dispatcher->Start()) {
        dispatcher.reset();
        ::shutdown(socket_->Get(), SHUT_RDWR);
        socket_.reset();
        return error;
    }
    dispatcher_ = std::move(dispatcher);
    return 0;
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
