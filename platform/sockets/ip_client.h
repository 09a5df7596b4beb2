#pragma once

#include "components/exceptions.h"
#include "sockets/file_descriptor.h"

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <string>

// A TCP connection's socket with its peer's host and port as texts. As a
// server hands it to OnAccept it is connected and blocking, and destroying it
// shuts the connection down in both directions and closes it.
class TCustomIpClient : public TObject {
public:
    TCustomIpClient() = default;
    TCustomIpClient(FileDescriptor socket, const sockaddr_in& peer);
    ~TCustomIpClient() override;
    TCustomIpClient(const TCustomIpClient&) = delete;
    TCustomIpClient& operator=(const TCustomIpClient&) = delete;

    // The peer's IPv4 address in dotted-decimal form and its port in decimal.
    const std::string& RemoteHost() const { return remoteHost_; }
    const std::string& RemotePort() const { return remotePort_; }

    // One receive of at most size bytes: the count received, 0 when the peer
    // closed its sending side first, -1 on failure (the code goes to OnError).
    int ReceiveBuf(void* buffer, int size, int flags = 0);

    int Handle() const { return socket_.Get(); }

    // True once a server has given this silent connection up for a waiting
    // one. A receive that then returns nothing carries no message.
    bool GivenUp() const { return givenUp_.load(std::memory_order_acquire); }
    void MarkGivenUp() { givenUp_.store(true, std::memory_order_release); }

    // Error notification: the errno of a failed call; empty drops it.
    std::function<void(int error)> OnError;

protected:
    FileDescriptor socket_;
    std::string remoteHost_;
    std::string remotePort_;

private:
    std::atomic<bool> givenUp_{false};
};
