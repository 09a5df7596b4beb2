#pragma once

#include "host_lookup.h"
#include "ip_client.h"

#include <QSocketNotifier>

#include <list>
#include <memory>
#include <optional>
#include <string>

enum TBlockMode { bmBlocking, bmNonBlocking, bmThreadBlocking };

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
// or was closed by its peer; otherwise it leaves it alone. A message still
// waiting on a replaced connection is delivered on it all the same, once its
// own lookup, if one still runs, has found the destination it was sent to.
// Destroying the client abandons the lookups still running without waiting.
//
// Failed socket calls raise nothing: their errno goes to OnError. How each
// SendBuf ended is told once through OnSendResult.
class TTcpClient : public TCustomIpClient {
public:
    TTcpClient();
    ~TTcpClient() override;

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
    // result says why) or wait for the connection to complete.
    int SendBuf(const void* buffer, int size, int flags = 0);

    // How a host name is looked up: on a helper thread in bmNonBlocking
    // mode, so it must touch nothing of the client. Tests replace it.
    HostLookup::Resolve LookUpName = ResolveHost;

    std::function<void(TObject* Sender)> OnConnect;
    // Once per SendBuf, now or later from the event loop: count bytes handed
    // to a connected socket and error 0, or count 0 and why nothing was sent.
    std::function<void(TObject* Sender, int count, int error)> OnSendResult;

private:
    class Delivery;
    enum class Link { Connecting, Usable, Broken };

    Link CheckLink(int& error) const;
    void StartLookup(in_port_t port, bool first);
    int ConnectStep(const HostResolution& host, const PortResolution& port, bool first, bool deferred = false);
    void ReportSendResult(int count, int error);
    void Fail(int error);

    TBlockMode blockMode_ = bmNonBlocking;
    bool connected_ = false;
    bool connectCalled_ = false;  // on this socket
    int connectError_ = 0;        // the connection step's real failure, if any
    bool carried_ = false;        // this connection has carried a message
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
