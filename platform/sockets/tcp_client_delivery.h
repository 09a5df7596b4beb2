#pragma once

#include "decisions/press_delivery.h"
#include "sockets/file_descriptor.h"
#include "sockets/host_lookup.h"
#include "sockets/tcp_client.h"

#include <netinet/in.h>

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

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
             std::optional<sockaddr_in> destination);

    // The limit runs from now.
    void StartLimit(std::chrono::milliseconds limit) { limit_->start(limit); }

    // The client's socket, and its lookup if one still runs, are now this
    // message's; when the lookup ends, the socket is connected to what it
    // found and port.
    void TakeSocket(FileDescriptor socket, std::unique_ptr<HostLookup> lookup, in_port_t port);

    // The connection step for this message has been made on its socket:
    // error is 0, EINPROGRESS or why it failed.
    void Connecting(int error) { connectError_ = error; }

    // The actions the client carries out for it.
    void Connect();
    void Write();
    void WatchAck();
    // Abort: a reset, whatever is queued dropped. Close: the socket closed
    // gracefully. Either way a lookup still running is abandoned, and the
    // client's socket, if this message is on it, is taken over first.
    void End(bool abortive);
    // The connection it was on is dead: the next Connect makes a fresh one.
    void Replace();

    TSendDone Result(int count, int error, bool unconfirmed) const;
    int Size() const { return static_cast<int>(bytes_.size()); }
    int Sent() const { return static_cast<int>(sent_); }

    // Takes the message as far as the socket shows: one look, at most one event.
    void Step();

private:
    void LookupDone(const HostResolution& host, in_port_t port);
    // A fresh socket of its own in place of the dead one; false when the
    // system gave none (the client has been told).
    bool OpenFreshSocket();
    void Drop(bool abortive);
    void Watch(int fd);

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
    std::chrono::milliseconds check_;
    std::unique_ptr<QTimer> limit_;
    std::unique_ptr<QTimer> look_;
    std::unique_ptr<QSocketNotifier> watch_;
};
