#pragma once

#include "host_lookup.h"
#include "ip_client.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

enum TBlockMode { bmBlocking, bmNonBlocking, bmThreadBlocking };

// How one SendBuf ended.
struct TSendDone {
    std::uint64_t Number = 0;  // which SendBuf: 1 for the client's first
    int Count = 0;             // bytes the peer took, when Error is 0
    int Error = 0;             // 0, or why the message was not sent
    std::string Host;          // RemoteHost and RemotePort as they were for that SendBuf
    std::string Port;
};

// A TCP client for the UI thread. In bmNonBlocking mode nothing it does waits
// on the network: a connection is started and completes in the background,
// and bytes sent before it has completed wait in the client until the event
// loop sees the socket writable.
//
// Open creates the socket (the client is then active) and runs the
// connection step; the connected flag is set only when that step's connect
// call succeeds at once, and then OnConnect is raised. Close shuts a
// connection with the flag set down in both directions and closes the socket.
//
// In bmNonBlocking mode a host name is looked up on a helper thread (see
// HostLookup): the connection step starts the lookup and counts as not
// succeeding at once (EINPROGRESS), and its connect call follows when the
// name is found; a failed lookup is that step's failure. Empty and dotted
// host texts, and the port, are still turned into numbers on the spot.
//
// Each connection carries one message. Connect therefore starts a fresh
// connection when the current one has carried or holds a message, has failed,
// or was closed by its peer while idle; otherwise it leaves it alone. A
// message still waiting on a replaced connection is delivered on it all the
// same, once its own lookup, if one still runs, has found the destination it
// was sent to. Destroying the client abandons the lookups still running
// without waiting.
//
// Nothing waits on a peer that does not answer for longer than AnswerLimit:
// a connection attempt with no answer by then is abandoned (ETIMEDOUT), the
// start-up one silently, one carrying a message with that message's result.
//
// A message counts as sent once the peer has acknowledged all its bytes (the
// socket's unacknowledged count, polled from the event loop, reaches 0); a
// peer that ended its own sending side meanwhile is still written to. When a
// connection that was kept idle before the send answers the message with a
// reset, its peer had lost it before the bytes came: the message goes out
// once more, on a fresh connection to the same address. Every socket has
// TCP keepalive with short times, so an idle connection whose peer is gone is
// found without a send (see KeepaliveIdle) and a router keeps its state.
//
// Failed socket calls raise nothing: their errno goes to OnError. How each
// SendBuf ended is told once through OnSendResult and OnSendDone.
class TTcpClient : public TCustomIpClient {
public:
    // How long a peer may leave a connection attempt, or a message's bytes,
    // unanswered. A peer that is there answers within a round trip, and lost
    // packets are sent again after 1 s and 3 s, so 10 s gives up on nothing
    // that could still answer; a user left longer wonders what happens.
    static constexpr std::chrono::milliseconds DefaultAnswerLimit{10'000};
    // Keepalive on every connection: the first probe after KeepaliveIdle of
    // silence, then KeepaliveCount more every KeepaliveInterval. A peer that
    // lost the connection answers the first probe with a reset; one that is
    // gone is given up KeepaliveIdle + KeepaliveCount * KeepaliveInterval
    // after the last traffic. Far below any router's idle timer.
    static constexpr int KeepaliveIdle = 5;      // seconds
    static constexpr int KeepaliveInterval = 2;  // seconds
    static constexpr int KeepaliveCount = 3;

    TTcpClient();
    ~TTcpClient() override;
    TTcpClient(const TTcpClient&) = delete;
    TTcpClient& operator=(const TTcpClient&) = delete;

    std::chrono::milliseconds AnswerLimit() const { return answerLimit_; }
    void SetAnswerLimit(std::chrono::milliseconds limit) { answerLimit_ = limit; }

    TBlockMode BlockMode() const { return blockMode_; }
    void SetBlockMode(TBlockMode mode) { blockMode_ = mode; }

    // A changed destination drops any connection to the previous one.
    void SetRemoteHost(const std::string& host);
    void SetRemotePort(const std::string& port);

    // Active while the client holds a socket.
    bool Active() const { return socket_.IsOpen(); }
    void SetActive(bool active);
    bool Connected() const { return connected_; }

    void Open();
    void Close();
    // Makes sure the client is connected, or connecting, to RemoteHost and
    // RemotePort with a connection that can carry a message. Returns the flag.
    bool Connect();

    // Hands size bytes to the connection; MSG_NOSIGNAL is always added, so a
    // peer that has gone away never raises SIGPIPE. Returns the count handed
    // to a connected socket now, or -1 when none were: they failed (the
    // result says why) or wait for the connection to complete. The result
    // follows once the peer has acknowledged them.
    int SendBuf(const void* buffer, int size, int flags = 0);

    // The number of the latest SendBuf (0 before the first); inside
    // OnSendResult and OnSendDone a result with another number is a late one.
    std::uint64_t Sends() const { return sends_; }

    // How a host name is looked up: on a helper thread in bmNonBlocking
    // mode, so it must touch nothing of the client. Tests replace it.
    HostLookup::Resolve LookUpName = ResolveHost;

    std::function<void(TObject* Sender)> OnConnect;
    // Once per SendBuf, now or later from the event loop: count bytes handed
    // to a connected socket and error 0, or count 0 and why nothing was sent.
    std::function<void(TObject* Sender, int count, int error)> OnSendResult;
    // The same result, with which SendBuf it ends and where that one went;
    // raised after OnSendResult.
    std::function<void(TObject* Sender, const TSendDone& Done)> OnSendDone;

private:
    class Delivery;
    enum class Link { Connecting, Usable, Broken };

    // endCounts: the peer's end of sending makes the link broken, which is
    // right for an idle connection about to be reused.
    Link CheckLink(int& error, bool endCounts) const;
    void StartLookup(in_port_t port, bool first);
    int ConnectStep(const HostResolution& host, const PortResolution& port, bool first, bool deferred = false);
    void AttemptTimedOut();
    void ReportSendResult(const TSendDone& done);
    void Fail(int error);

    TBlockMode blockMode_ = bmNonBlocking;
    bool connected_ = false;
    bool connectCalled_ = false;  // on this socket
    int connectError_ = 0;        // the connection step's real failure, if any
    bool carried_ = false;        // this connection has carried a message
    // Connect kept this connection, complete and idle, for the next message.
    bool keptIdle_ = false;
    std::chrono::milliseconds answerLimit_ = DefaultAnswerLimit;
    // This socket's connection attempt ends by then, answered or not.
    QDeadlineTimer attemptDeadline_;
    std::unique_ptr<QTimer> attemptTimer_;
    std::uint64_t sends_ = 0;
    // This socket's destination address, once known; then a later connection
    // step on it needs no second lookup.
    std::optional<HostResolution> host_;
    // The name lookup of this socket's connection step while it runs, and
    // the port that step will connect to.
    std::unique_ptr<HostLookup> lookup_;
    in_port_t lookupPort_ = 0;

    // The message waiting for this client's connection to complete; it owns
    // the socket meanwhile.
    std::unique_ptr<Delivery> waiting_;
    // Messages on connections that were replaced before they completed.
    std::list<std::unique_ptr<Delivery>> finishing_;
};
