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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left > 1000 ? 1000 : left);
}

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int StartConnect(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address = Loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int Send(int port, const std::string& text, Clock::time_point deadline)
{
    int fd = StartConnect(port);
    if (fd < 0) return 1;
    pollfd writable{fd, POLLOUT, 0};
    while (::poll(&writable, 1, MillisecondsLeft(deadline)) == 0)
        if (Clock::now() >= deadline) return 1;
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
        std::fprintf(stderr, "stress_peer: connect: %s\n", std::system_category().message(error).c_str());
        return 1;
    }
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) {
            pollfd out{fd, POLLOUT, 0};
            if (::poll(&out, 1, MillisecondsLeft(deadline)) == 0 && Clock::now() >= deadline) return 2;
            continue;
        }
        if (n < 0 && errno != EINTR) break;  // the server may close after one receive
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    for (;;) {
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, MillisecondsLeft(deadline)) == 0) {
            if (Clock::now() >= deadline) {
                std::fprintf(stderr, "stress_peer: the server did not close the connection\n");
                return 2;
            }
            continue;
        }
        char buffer[256];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    ::close(fd);
    return 0;
}

// The accept queue of the listener on 127.0.0.1:port (the receive queue
// column of a listening socket in the kernel's table), or -1 if none.
int ListenQueueLength(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        char local[64], state[8], queues[64];
        if (std::sscanf(line.c_str(), "%*s %63s %*s %7s %63s", local, state, queues) != 3) continue;
        if (std::string(local) == wanted && std::string(state) == "0A")
            return static_cast<int>(std::strtol(std::strchr(queues, ':') + 1, nullptr, 16));
    }
    return -1;
}

int Hold(int port, int count, Clock::time_point deadline)
{
    // One at a time, each started only while the listen queue has room, so
    // no handshake is dropped and left to a SYN or SYN-ACK retry.
    constexpr int QueueRoom = 4;
    std::vector<int> fds;
    for (int i = 0; i < count && Clock::now() < deadline; ++i) {
        while (ListenQueueLength(port) > QueueRoom && Clock::now() < deadline) ::poll(nullptr, 0, 2);
        int fd = StartConnect(port);
        if (fd < 0) continue;
        fds.push_back(fd);
        pollfd writable{fd, POLLOUT, 0};
        while (::poll(&writable, 1, MillisecondsLeft(deadline)) == 0 && Clock::now() < deadline) {}
    }
    std::printf("holding %zu\n", fds.size());
    std::fflush(stdout);
    char buffer[64];
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, MillisecondsLeft(deadline)) > 0 && ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        if (Clock::now() >= deadline) break;
    }
    for (int fd : fds) ::close(fd);
    return 0;
}

int Receive(const char* portFile, int count, Clock::time_point deadline)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(listener, 16) < 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) < 0) {
        std::perror("stress_peer: listen");
        return 1;
    }
    {
        std::ofstream(std::string(portFile) + ".tmp") << ntohs(address.sin_port) << "\n";
        std::rename((std::string(portFile) + ".tmp").c_str(), portFile);
    }
    struct Connection {
        int fd;
    };
    std::vector<Connection> connections;
    int messages = 0;
    while (messages < count && Clock::now() < deadline) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), MillisecondsLeft(deadline)) <= 0) continue;
        if (fds[0].revents) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) connections.push_back({fd});
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            // Like harbor: one receive of at most 256 bytes, then close.
            Connection& c = connections[i - 1];
            char buffer[256];
            ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n > 0) {
                std::printf("%.*s\n", static_cast<int>(n), buffer);
                std::fflush(stdout);
                ++messages;
            }
            ::close(c.fd);
            c.fd = -1;
        }
        std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    }
    return messages >= count ? 0 : 2;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: stress_peer send PORT TEXT SECONDS | hold PORT COUNT SECONDS | "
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
