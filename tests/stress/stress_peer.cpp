// A scriptable TCP peer on 127.0.0.1 for the tests that drive the real
// programs. Every wait is bounded by the time limit given.
//
//   stress_peer send PORT TEXT SECONDS     connect, send TEXT, end the sending
//                                          side, wait for the server to close;
//                                          exit 0 once it has, 1 if no connection,
//                                          2 if it stayed open
//   stress_peer hold PORT COUNT SECONDS    make COUNT silent connections, print
//                                          "holding", keep them until standard
//                                          input ends or SECONDS pass, close them
//   stress_peer receive PORTFILE COUNT SECONDS
//                                          listen on a free port (written to
//                                          PORTFILE); like harbor, read each
//                                          connection once (at most 256 bytes),
//                                          print that on a line, close; exit 0
//                                          after COUNT non-empty messages, 2 at
//                                          the time limit
#include "loopback_peers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <system_error>

namespace {

using loopback::Clock;
using loopback::MillisecondsLeft;

int Send(int port, const std::string& text, Clock::time_point deadline)
{
    FileDescriptor socket = loopback::StartConnect(port);
    if (!socket.IsOpen() || !loopback::WaitConnected({&socket}, deadline)) {
        std::fprintf(stderr, "stress_peer: connect: %s\n",
                     Clock::now() >= deadline ? "no connection within the time limit"
                                              : std::system_category().message(errno).c_str());
        return 1;
    }
    // The server may close after one receive, which ends the sending early.
    if (loopback::SendUpTo(socket, text, deadline) < text.size() && Clock::now() >= deadline) return 2;
    ::shutdown(socket.Get(), SHUT_WR);
    if (loopback::WaitPeersClosed({&socket}, deadline) != 1) {
        std::fprintf(stderr, "stress_peer: the server did not close the connection\n");
        return 2;
    }
    return 0;
}

int Hold(int port, int count, Clock::time_point deadline)
{
    // One at a time, each started only while the listen queue has room, so
    // no handshake is dropped and left to a SYN or SYN-ACK retry.
    constexpr int QueueRoom = 4;
    std::vector<FileDescriptor> held;
    for (int i = 0; i < count && Clock::now() < deadline; ++i) {
        while (loopback::ListenQueueLength(port) > QueueRoom && Clock::now() < deadline) ::poll(nullptr, 0, 2);
        FileDescriptor socket = loopback::StartConnect(port);
        if (!socket.IsOpen()) continue;
        loopback::WaitConnected({&socket}, deadline);
        held.push_back(std::move(socket));
    }
    std::printf("holding %zu\n", held.size());
    std::fflush(stdout);
    char buffer[64];
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, MillisecondsLeft(deadline)) > 0 && ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        if (Clock::now() >= deadline) break;
    }
    return 0;
}

int Receive(const char* portFile, int count, Clock::time_point deadline)
{
    loopback::Listener listener = loopback::Listen(16, SOCK_NONBLOCK);
    if (!listener.socket.IsOpen()) {
        std::perror("stress_peer: listen");
        return 1;
    }
    {
        std::ofstream(std::string(portFile) + ".tmp") << listener.port << "\n";
        std::rename((std::string(portFile) + ".tmp").c_str(), portFile);
    }
    std::vector<FileDescriptor> connections;
    int messages = 0;
    while (messages < count && Clock::now() < deadline) {
        std::vector<pollfd> fds{{listener.socket.Get(), POLLIN, 0}};
        for (auto& connection : connections) fds.push_back({connection.Get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), MillisecondsLeft(deadline)) <= 0) continue;
        if (fds[0].revents) {
            FileDescriptor accepted(::accept4(listener.socket.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (accepted.IsOpen()) connections.push_back(std::move(accepted));
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            // Like harbor: one receive of at most 256 bytes, then close.
            FileDescriptor& connection = connections[i - 1];
            char buffer[256];
            ssize_t n = ::recv(connection.Get(), buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n > 0) {
                std::printf("%.*s\n", static_cast<int>(n), buffer);
                std::fflush(stdout);
                ++messages;
            }
            connection.Reset();
        }
        std::erase_if(connections, [](const FileDescriptor& connection) { return !connection.IsOpen(); });
    }
    return messages >= count ? 0 : 2;
}

int Usage()
{
    std::fprintf(stderr, "usage: stress_peer send PORT TEXT SECONDS | hold PORT COUNT SECONDS | "
                         "receive PORTFILE COUNT SECONDS\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) return Usage();
    std::string mode = argv[1];
    auto deadline = Clock::now() + std::chrono::seconds(std::atoi(argv[4]));
    if (mode == "send") return Send(std::atoi(argv[2]), argv[3], deadline);
    if (mode == "hold") return Hold(std::atoi(argv[2]), std::atoi(argv[3]), deadline);
    if (mode == "receive") return Receive(argv[2], std::atoi(argv[3]), deadline);
    return Usage();
}
