// The practical limit of this machine for harbor's work: one thread, epoll,
// accept, one receive of at most 256 bytes, close. Listens on 127.0.0.1 at a
// port the system picks (or the one given) and prints "port N".
//
// Control on standard input, one command a line:
//   report  prints "handled=N bytes=B cpu_s=C switches=S peak_rss_kb=K"
//           (counts, CPU and context switches since the last report; the
//           peak over the whole life)
//   count   prints "handled=N" without resetting anything
//   end of input ends the program.
#include "bench_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    int port = argc > 1 ? std::atoi(argv[1]) : 0;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || listen(listener, SOMAXCONN) < 0) {
        std::perror("bench_epoll_server");
        return 1;
    }
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    std::printf("port %d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    ev.data.fd = STDIN_FILENO;
    epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &ev);

    long handled = 0, bytes = 0;
    double cpuMark = bench::ProcessCpuSeconds();
    long switchesMark = bench::ContextSwitches();
    std::string command;
    char buffer[256];

    auto receiveOnce = [&](int fd) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        ++handled;
        if (n > 0) bytes += n;
        close(fd);  // closing also drops it from the epoll set
    };

    epoll_event events[256];
    for (;;) {
        int n = epoll_wait(ep, events, 256, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("epoll_wait");
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                for (;;) {
                    int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0) break;
                    // Usually the message is already there; if not, wait for it.
                    ssize_t got = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (!(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
                        ++handled;
                        if (got > 0) bytes += got;
                        close(client);
                        continue;
                    }
                    epoll_event cev{};
                    cev.events = EPOLLIN | EPOLLRDHUP;
                    cev.data.fd = client;
                    epoll_ctl(ep, EPOLL_CTL_ADD, client, &cev);
                }
            } else if (fd == STDIN_FILENO) {
                char c[256];
                ssize_t r = read(STDIN_FILENO, c, sizeof c);
                if (r <= 0) return 0;
                command.append(c, static_cast<std::size_t>(r));
                std::size_t eol = 0;
                while ((eol = command.find('\n')) != std::string::npos) {
                    std::string line = command.substr(0, eol);
                    command.erase(0, eol + 1);
                    if (line == "count") {
                        std::printf("handled=%ld\n", handled);
                        std::fflush(stdout);
                    } else if (line == "report") {
                        double cpu = bench::ProcessCpuSeconds();
                        long switches = bench::ContextSwitches();
                        std::printf("handled=%ld bytes=%ld cpu_s=%.3f switches=%ld peak_rss_kb=%ld\n", handled, bytes,
                                    cpu - cpuMark, switches - switchesMark, bench::PeakRssKb());
                        switchesMark = switches;
                        std::fflush(stdout);
                        handled = bytes = 0;
                        cpuMark = cpu;
                    }
                }
            } else {
                receiveOnce(fd);
            }
        }
    }
}
