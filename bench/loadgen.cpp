// Load generator: keeps C connections to 127.0.0.1:PORT in flight, each
// carrying one message of SIZE bytes, until COUNT messages are done or the
// time cap passes.
//
// A connection goes: non-blocking connect, write the message once writable,
// then wait for the server to close (the server closes after its receive),
// then close. Waiting for the server's close is what makes "in flight" mean
// "not yet served", and it leaves TIME_WAIT on the server's side, so the
// generator's ephemeral ports are free again at once.
//
// Prints one line of key=value pairs:
//   sent        messages written in full
//   completed   connections the server closed after their message
//   resets      of those, how many ended in a reset instead of a FIN (a
//               server that closes with data unread, or a handshake the
//               listen queue had no room for): the message most likely lost
//   connect_errors  connects that failed (refused, no port, timed out...)
//   other_errors    writes that failed or fell short, resets before writing
//   unfinished  connections still in flight when the time cap struck
//   elapsed_s, rate (completed per second), cpu_s (the generator's own CPU)
// With --threads T the connections and the count are shared out among T
// threads, each with an epoll set of its own.
//
// --half-close shuts down the write side right after the message, for
// servers that close only once they read end of stream (ncat, socat). It
// makes the generator the first to send FIN, so TIME_WAIT lands on its side;
// loopback connects reuse such ports (net.ipv4.tcp_tw_reuse is 2 by default).
// harbor and the epoll server close after one receive and are run without it.
#include "bench_common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

namespace {

struct Options {
    int port = 0;
    int concurrency = 10;
    int size = 5;
    long count = 50'000;
    double capSeconds = 20;
    int threads = 1;
    bool halfClose = false;
};

[[noreturn]] void Usage()
{
    std::fprintf(stderr, "usage: bench_loadgen --port P [--concurrency C] [--size 5|256] [--count N] [--cap SECONDS] "
                         "[--threads T] [--half-close]\n");
    std::exit(2);
}

Options Parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--half-close") {
            o.halfClose = true;
            continue;
        }
        if (i + 1 >= argc) Usage();
        std::string v = argv[++i];
        if (a == "--port")
            o.port = std::atoi(v.c_str());
        else if (a == "--concurrency")
            o.concurrency = std::atoi(v.c_str());
        else if (a == "--size")
            o.size = std::atoi(v.c_str());
        else if (a == "--count")
            o.count = std::atol(v.c_str());
        else if (a == "--cap")
            o.capSeconds = std::atof(v.c_str());
        else if (a == "--threads")
            o.threads = std::atoi(v.c_str());
        else
            Usage();
    }
    if (o.port <= 0 || o.port > 65535 || o.concurrency < 1 || o.size < 1 || o.size > 65536 || o.count < 1 ||
        o.capSeconds <= 0 || o.threads < 1)
        Usage();
    return o;
}

enum class Stage { Connecting, AwaitingClose };

struct Tally {
    long sent = 0, completed = 0, resets = 0, connectErrors = 0, otherErrors = 0, unfinished = 0;
    bool capped = false;
    std::map<int, long> errorsByCode;  // errno, or -1 for a short write
};

// One thread's share: its own epoll set, concurrency and count.
Tally Generate(const sockaddr_in& server, const std::string& message, int concurrency, long count,
               std::int64_t deadline, bool halfClose)
{
    Tally t;
    auto& errorsByCode = t.errorsByCode;
    long& sent = t.sent;
    long& completed = t.completed;
    long& connectErrors = t.connectErrors;
    long& otherErrors = t.otherErrors;
    long attempts = 0, inFlight = 0;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Stage> stage(65536);

    auto finish = [&](int fd) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        --inFlight;
    };
    auto writeMessage = [&](int fd) -> bool {
        ssize_t n = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(message.size())) {
            ++sent;
            if (halfClose) shutdown(fd, SHUT_WR);
            return true;
        }
        ++otherErrors;
        ++errorsByCode[n < 0 ? errno : -1];
        return false;
    };
    auto startOne = [&] {
        ++attempts;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ++connectErrors;
            ++errorsByCode[errno];
            return;
        }
        ++inFlight;
        int r = connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        epoll_event ev{};
        ev.data.fd = fd;
        if (r == 0) {
            // Connected at once: write now and wait for the server's close.
            if (!writeMessage(fd)) {
                close(fd);
                --inFlight;
                return;
            }
            stage[static_cast<std::size_t>(fd)] = Stage::AwaitingClose;
            ev.events = EPOLLIN | EPOLLRDHUP;
        } else if (errno == EINPROGRESS) {
            stage[static_cast<std::size_t>(fd)] = Stage::Connecting;
            ev.events = EPOLLOUT;
        } else {
            ++connectErrors;
            ++errorsByCode[errno];
            close(fd);
            --inFlight;
            return;
        }
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    };

    std::vector<epoll_event> events(1024);
    bool capped = false;
    for (;;) {
        while (inFlight < concurrency && attempts < count && !capped) startOne();
        if (inFlight == 0) break;
        std::int64_t now = bench::NowNs();
        if (now >= deadline) {
            capped = true;
            break;
        }
        int timeoutMs = static_cast<int>((deadline - now) / 1'000'000) + 1;
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeoutMs);
        if (n < 0 && errno != EINTR) {
            std::perror("epoll_wait");
            std::exit(1);
        }
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (stage[static_cast<std::size_t>(fd)] == Stage::Connecting) {
                int error = 0;
                socklen_t len = sizeof error;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error != 0) {
                    ++connectErrors;
                    ++errorsByCode[error];
                    finish(fd);
                    continue;
                }
                if (!writeMessage(fd)) {
                    finish(fd);
                    continue;
                }
                stage[static_cast<std::size_t>(fd)] = Stage::AwaitingClose;
                epoll_event ev{};
                ev.data.fd = fd;
                ev.events = EPOLLIN | EPOLLRDHUP;
                epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
            } else {
                // The server sends nothing: readable means its FIN (or a reset).
                char sink[64];
                ssize_t r = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
                if (r > 0) continue;
                if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                ++completed;
                if (r < 0) ++t.resets;
                finish(fd);
            }
        }
    }

    t.unfinished = inFlight;
    t.capped = capped;
    // Connections still in flight are closed as the process exits.
    return t;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o = Parse(argc, argv);
    o.threads = std::min(o.threads, o.concurrency);

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(o.port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // The message: "hello" for 5 bytes, otherwise letters with no zero byte.
    std::string message(static_cast<std::size_t>(o.size), 'x');
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
    if (o.size == 5) message = "hello";

    const std::int64_t begin = bench::NowNs();
    const std::int64_t deadline = begin + static_cast<std::int64_t>(o.capSeconds * 1e9);
    const double cpuBegin = bench::ProcessCpuSeconds();

    std::vector<Tally> tallies(static_cast<std::size_t>(o.threads));
    std::vector<std::thread> threads;
    for (int i = 0; i < o.threads; ++i) {
        int concurrency = o.concurrency / o.threads + (i < o.concurrency % o.threads ? 1 : 0);
        long count = o.count / o.threads + (i < o.count % o.threads ? 1 : 0);
        threads.emplace_back([&, i, concurrency, count] {
            tallies[static_cast<std::size_t>(i)] = Generate(server, message, concurrency, count, deadline, o.halfClose);
        });
    }
    for (auto& thread : threads) thread.join();

    const double elapsed = (bench::NowNs() - begin) / 1e9;
    const double cpu = bench::ProcessCpuSeconds() - cpuBegin;
    Tally all;
    for (auto& t : tallies) {
        all.sent += t.sent;
        all.completed += t.completed;
        all.resets += t.resets;
        all.connectErrors += t.connectErrors;
        all.otherErrors += t.otherErrors;
        all.unfinished += t.unfinished;
        all.capped = all.capped || t.capped;
        for (auto [code, times] : t.errorsByCode) all.errorsByCode[code] += times;
    }
    std::printf("sent=%ld completed=%ld resets=%ld connect_errors=%ld other_errors=%ld unfinished=%ld "
                "elapsed_s=%.3f rate=%.0f cpu_s=%.3f capped=%d threads=%d",
                all.sent, all.completed, all.resets, all.connectErrors, all.otherErrors, all.unfinished, elapsed,
                all.completed / elapsed, cpu, all.capped ? 1 : 0, o.threads);
    std::string codes;
    for (auto [code, times] : all.errorsByCode)
        codes += (codes.empty() ? "" : ",") + std::string(code < 0 ? "short" : strerrordesc_np(code)) + ":" +
                 std::to_string(times);
    for (char& c : codes)
        if (c == ' ') c = '_';
    std::printf(" errors=%s\n", codes.empty() ? "none" : codes.c_str());
    return 0;
}
