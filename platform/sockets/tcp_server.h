#pragma once

#include "components/exceptions.h"
#include "sockets/file_descriptor.h"
#include "sockets/ip_client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ConnectionDispatcher;

// A listening TCP server that serves connections on pooled worker threads.
//
// Open (on the UI thread): create the socket, resolve LocalHost and LocalPort,
// bind, listen, then start the worker pool (at most 10 workers, reused) and
// its dispatch thread. The workers take turns waiting, with no time limit,
// for a pending connection; the one waiting accepts it into a TCustomIpClient
// and serves it itself: it raises OnAccept on its own thread, then shuts the
// connection down and closes it. When a handler keeps its worker for longer
// than a short tick (a peer that has not written yet, say), another worker
// takes over the waiting. While all 10 workers are busy, the dispatch thread
// accepts new connections into a watched set, bounded by the open-file
// limit, and watches them for bytes; a worker that finishes takes the
// watched connection with bytes that arrived first, else the one that
// arrived first. Who waits, who is woken or started and what is
// given up is decided by a WorkerPool (decisions/worker_pool.h), which holds the rules
// and their invariants; the threads here only carry its decisions out.
//
// Open fails, with the error code in OpenError and nothing left listening,
// when the descriptors that wake the threads or the dispatch thread cannot be
// had. A worker that cannot be started is reported through OnError and tried
// again a little later; the server serves with the workers it has.
//
// A peer may connect long before it writes (a sender connects as it starts
// and writes at its user's first press), so a silent connection keeps its
// worker with no time limit while no connection with bytes waits. Once a
// watched connection has bytes and all 10 workers are busy, connections
// silent for SilentPeerLimit since they arrived are given up, the longest
// silent first, one for each watched connection with bytes: the
// server ends its sending side, reads for GiveUpGrace so bytes the peer wrote
// before it could learn of the end still arrive, then ends the read. The
// handler's receive then returns nothing and the client reports GivenUp().
//
// Close waits for no thread: the listening socket stops accepting at once,
// every connection still held is ended (its handler's receive returns what a
// closed connection gives, after any bytes that had arrived), no handler
// starts after it, and the threads wind down by themselves; the last of them
// closes what the pool held, so Close and Open cycles keep nothing. Destroying
// the server does the same and joins all threads, so no handler runs after
// the server is gone.
//
// Failed socket calls raise nothing: their errno goes to OnError. OnAccept and
// OnError are taken when the server opens. OnError is raised with no lock of
// the server held: by Open on its caller's thread, else by the dispatch
// thread. Its handler may close the server; an exception it throws is dropped.
// When the dispatch thread stops on a failure it shuts the listening socket,
// and Listening() and OpenError() say so.
class TTcpServer : public TObject {
public:
    // The listen queue is as long as the system allows: a burst of clients
    // whose handshakes the kernel completes all at once must find room in it,
    // or the kernel drops them and their senders retry only after a second
    // or more. The queue does not change who is served: the workers still
    // take one connection each, and the rest are watched (see above).
    static constexpr int Backlog = SOMAXCONN;
    static constexpr int MaxWorkers = 10;
    // Long enough that a sender between connecting and writing, or a slow
    // link, is never cut off without need; short enough that a waiting
    // message is not held up for long by peers that will never write.
    static constexpr std::chrono::milliseconds DefaultSilentPeerLimit{10'000};
    // Covers the time a peer's bytes, written just before our end reached
    // it, take to arrive: a round trip on a local network, with room.
    static constexpr std::chrono::milliseconds GiveUpGrace{250};

    TTcpServer();
    ~TTcpServer() override;
    TTcpServer(const TTcpServer&) = delete;
    TTcpServer& operator=(const TTcpServer&) = delete;

    const std::string& LocalHost() const { return localHost_; }
    void SetLocalHost(const std::string& host) { localHost_ = host; }
    const std::string& LocalPort() const { return localPort_; }
    void SetLocalPort(const std::string& port) { localPort_ = port; }

    // How long a connection must have been silent before it may be given up
    // for a waiting one; taken when the server opens.
    std::chrono::milliseconds SilentPeerLimit() const { return silentPeerLimit_; }
    void SetSilentPeerLimit(std::chrono::milliseconds limit) { silentPeerLimit_ = limit; }

    bool Active() const;
    void SetActive(bool active);
    // False too once the dispatch thread stopped on an error; the listening
    // socket is then shut and OpenError says why.
    bool Listening() const;

    void Open();
    void Close();

    // The error code of the step that stopped the latest open, or of the
    // failure that stopped listening since; 0 while listening.
    int OpenError() const;
    // The port the listening socket is bound to, in host order (0 if none).
    int BoundPort() const;

    std::function<void(TObject* Sender, TCustomIpClient* ClientSocket)> OnAccept;
    std::function<void(int error)> OnError;

    // Starts the server's threads; throws std::system_error when the system
    // gives no thread. Taken when the server opens; tests replace it.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;
    ThreadStarter StartThread = [](std::function<void()> body) { return std::thread(std::move(body)); };

private:
    // With mutex_ held:
    void OpenLocked(std::vector<int>& errors);
    bool MakeSocket(std::vector<int>& errors);
    int BindAndListen();
    int StartDispatcher();
    void Fail(int error, std::vector<int>& errors);
    void ReleaseStopped();

    // Guards what follows against an OnError handler that closes the server
    // from one of its threads; never held while a handler runs.
    mutable std::mutex mutex_;

    std::string localHost_;
    std::string localPort_;
    std::chrono::milliseconds silentPeerLimit_ = DefaultSilentPeerLimit;
    bool listening_ = false;
    int openError_ = 0;
    // Shared with the dispatch thread and its workers, who may still be using
    // the descriptor after Close; the last of them closes it.
    std::shared_ptr<FileDescriptor> socket_;
    std::unique_ptr<ConnectionDispatcher> dispatcher_;
    // Dispatchers let go of by Close whose threads may still run; joined
    // when the server is destroyed, released earlier once they have ended.
    std::vector<std::unique_ptr<ConnectionDispatcher>> stopped_;
};

// Raises the process's open-file limit to the hard limit, so that a server
// may watch as many waiting connections as the system lets it; a program
// calls it once as it starts.
void RaiseDescriptorLimit();
