#pragma once

#include "exceptions.h"
#include "file_descriptor.h"
#include "ip_client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ConnectionDispatcher;

// A listening TCP server that serves connections on pooled worker threads.
//
// Open (on the UI thread): create the socket, resolve LocalHost and LocalPort,
// bind, listen, then start a dispatch thread. The dispatch thread waits with
// no time limit for a pending connection and hands it to an idle worker (at
// most 10, reused); the worker accepts it into a TCustomIpClient, raises
// OnAccept on its own thread, then shuts the connection down and closes it.
// While all 10 workers are busy, new connections wait in the listen queue.
//
// Close waits for no thread: the listening socket stops accepting at once and
// the threads wind down by themselves. Destroying the server wakes every
// connection still being served and joins all threads, so no handler runs
// after the server is gone.
//
// Failed socket calls raise nothing: their errno goes to OnError. OnAccept and
// OnError are taken when the server opens.
class TTcpServer : public TObject {
public:
    // The listen queue is as long as the system allows: a burst of clients
    // whose handshakes the kernel completes all at once must find room in it,
    // or the kernel drops them and their senders retry only after a second
    // or more. The queue does not change who is served: the workers still
    // take one connection each, and the rest wait in the queue.
    static constexpr int Backlog = SOMAXCONN;
    static constexpr int MaxWorkers = 10;

    TTcpServer();
    ~TTcpServer() override;
    TTcpServer(const TTcpServer&) = delete;
    TTcpServer& operator=(const TTcpServer&) = delete;

    const std::string& LocalHost() const { return localHost_; }
    void SetLocalHost(const std::string& host) { localHost_ = host; }
    const std::string& LocalPort() const { return localPort_; }
    void SetLocalPort(const std::string& port) { localPort_ = port; }

    bool Active() const { return socket_ != nullptr; }
    void SetActive(bool active);
    bool Listening() const { return listening_; }

    void Open();
    void Close();

    // The error code of the step that stopped the latest open; 0 once listening.
    int OpenError() const { return openError_; }
    // The port the listening socket is bound to, in host order (0 if none).
    int BoundPort() const;

    std::function<void(TObject* Sender, TCustomIpClient* ClientSocket)> OnAccept;
    std::function<void(int error)> OnError;

private:
    void Fail(int error);

    std::string localHost_;
    std::string localPort_;
    bool listening_ = false;
    int openError_ = 0;
    // Shared with the dispatch thread and its workers, who may still be using
    // the descriptor after Close; the last of them closes it.
    std::shared_ptr<FileDescriptor> socket_;
    std::unique_ptr<ConnectionDispatcher> dispatcher_;
    // Dispatchers let go of by Close, joined when the server is destroyed.
    std::vector<std::unique_ptr<ConnectionDispatcher>> stopped_;
};
