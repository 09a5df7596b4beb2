#include "sockets/ip_client.h"

#include "sockets/address.h"

#include <sys/socket.h>

#include <cerrno>

TCustomIpClient::TCustomIpClient(FileDescriptor socket, const sockaddr_in& peer)
    : socket_(std::move(socket)),
      remoteHost_(AddressText(peer.sin_addr)),
      remotePort_(std::to_string(ntohs(peer.sin_port)))
{
}

TCustomIpClient::~TCustomIpClient()
{
    // Whoever assigned OnError may be gone by now, so teardown failures are
    // not reported: there is nothing left to act on them.
    if (socket_.IsOpen()) ::shutdown(socket_.Get(), SHUT_RDWR);
}

int TCustomIpClient::ReceiveBuf(void* buffer, int size, int flags)
{
    ssize_t received = 0;
    do {
        received = ::recv(socket_.Get(), buffer, static_cast<std::size_t>(size > 0 ? size : 0), flags);
    } while (received < 0 && errno == EINTR);
    if (received < 0 && OnError) OnError(errno);
    return static_cast<int>(received);
}
