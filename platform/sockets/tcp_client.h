#pragma once

#include "decisions/press_delivery.h"
#include "sockets/host_lookup.h"
#include "sockets/ip_client.h"

#include <QTimer>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum TBlockMode { bmBlocking, bmNonBlocking, bmThreadBlocking };

// How one SendBuf ended.
struct TSendDone {
    std::uint64_t Number = 0;  // which SendBuf: 1 for the client's first
    int Count = 0;             // bytes the peer took, when Error is 0
    int Error = 0;             // 0, or why the message was not sent (or not confirmed)
    // Its bytes were written but the peer acknowledged not all of them before
    // Error: it may or may not have them. False when Error is 0 or nothing
    // of the message can have reached the peer.
    bool Unconfirmed = false;
    std::string Host;  // RemoteHost and RemotePort as they were for that SendBuf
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
// What becomes of each message is decided by a PressDelivery; the client
// carries out what it asks. Nothing waits on a peer that does not answer for
// longer than AnswerLimit: a message's limit runs from its SendBuf and covers
// its lookup (the wait for a lookup place too), its connection and the
// acknowledgement of its bytes. The start-up attempt with no answer by then
// is abandoned silently (ETIMEDOUT).
//
// A message counts as sent once the peer has acknowledged all its bytes (the
// socket's unacknowledged count reaches 0), whatever the peer does with its
// socket afterwards; a peer that ended its own sending side meanwhile is
// still written to. No byte of a message goes out twice: only a connection
// kept idle before the send that fails before a byte of the message was
// written on it is replaced by a fresh one. A message whose bytes were
// written but not all acknowledged (a reset, the limit) ends unconfirmed,
// and its socket is reset so that nothing of it arrives later. Every socket
// has TCP keepalive with short times, so an idle connection whose peer is
// gone is found without a send (see KeepaliveIdle) and a router keeps its
// state.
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
    // Once per SendBuf, now or later from the event loop: count bytes the
    // peer acknowledged and error 0, or count 0 and why it was not sent or
    // not confirmed (TSendDone::Unconfirmed tells which).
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
    bool OpenSocket();
    // How a press's message starts, from the state of the client's socket;
    // error tells why when it is refused.
    PressDelivery::Start HowPressStarts(bool destinationKnown, int& error);
    void StartLookup(in_port_t port, bool first);
    int ConnectStep(const HostResolution& host, const PortResolution& port, bool first, bool deferred = false);
    void AttemptTimedOut();
    void Fail(int error);
    // Hands the client's socket, and its lookup, to the message on it.
    void HandOver();
    // An event of a message, and what it asks carried out.
    void Feed(PressDelivery::Press press, PressDelivery::Event event, int error = 0);
    void Carry(const std::vector<PressDelivery::Action>& actions);
    void Report(const PressDelivery::Action& action);
    void Reap();

    TBlockMode blockMode_ = bmNonBlocking;
    bool connected_ = false;
    bool connectCalled_ = false;  // on this socket
    int connectError_ = 0;        // the connection step's real failure, if any
    bool carried_ = false;        // this connection has carried a message
    // Connect kept this connection, complete and idle, for the next message.
    bool keptIdle_ = false;
    std::chrono::milliseconds answerLimit_ = DefaultAnswerLimit;
    // This socket's connection attempt ends by then, answered or not.
    std::unique_ptr<QTimer> attemptTimer_;
    std::uint64_t sends_ = 0;
    // This socket's destination address, once known; then a later connection
    // step on it needs no second lookup.
    std::optional<HostResolution> host_;
    // The name lookup of this socket's connection step while it runs, and
    // the port that step will connect to.
    std::unique_ptr<HostLookup> lookup_;
    in_port_t lookupPort_ = 0;

    PressDelivery machine_;
    // The message on the client's socket, if any (0: none).
    PressDelivery::Press current_ = 0;
    // Every message not yet over; those over wait for Reap.
    std::map<PressDelivery::Press, std::unique_ptr<Delivery>> deliveries_;
    std::vector<std::unique_ptr<Delivery>> over_;
    std::unique_ptr<QTimer> reaper_;
    bool closing_ = false;  // the destructor runs
};
