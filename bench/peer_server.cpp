// Runs another program as a one-message-per-connection server (ncat, socat)
// and gives it the control interface of bench_epoll_server, so the suite can
// measure it the same way. Usage:
//   bench_peer_server --size S PROGRAM ARG...
// Every "{port}" in the arguments becomes a free port on 127.0.0.1. The
// program's standard output goes into a pipe that this wrapper drains and
// counts: a message counts as handled when its bytes came out there, so
// handled = bytes / S. Its standard input is a pipe that stays open and
// silent, as a terminal nobody types into would be (ncat shuts down every
// connection's write side at once when its input has ended).
//
// Prints "port N" once the program listens. Control on standard input:
//   count   prints "handled=N"
//   report  prints "handled=N bytes=B cpu_s=C switches=S peak_rss_kb=K" for
//           the time since the last report: CPU of the program and of the
//           children it has reaped (socat's forks), context switches and peak
//           RSS of its main process only
//   end of input stops the program (its whole process group) and ends.
#include "bench_common.h"
#include "loopback_peers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void Usage()
{
    std::fprintf(stderr, "usage: bench_peer_server --size S PROGRAM ARG... ({port} in ARG is replaced)\n");
    std::exit(2);
}

// A port nobody listens on now: one the system picked for a listener of
// ours, closed again. The suite runs in a network namespace of its own, so
// nobody takes it before the program does.
int FreePort()
{
    loopback::Listener probe = loopback::Listen(1);
    if (!probe.socket.IsOpen()) {
        std::perror("bench_peer_server: free port");
        std::exit(1);
    }
    return probe.port;
}

// User plus system CPU ticks of a process and of the children it has reaped.
long TicksWithChildren(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    long total = 0;
    for (int i = 3; rest >> field && i <= 17; ++i)
        if (i >= 14) total += std::atol(field.c_str());  // utime, stime, cutime, cstime
    return total;
}

long Switches(pid_t pid)
{
    std::string p = std::to_string(pid);
    return bench::ProcStatusKb(p, "voluntary_ctxt_switches") + bench::ProcStatusKb(p, "nonvoluntary_ctxt_switches");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || std::string(argv[1]) != "--size") Usage();
    const long size = std::atol(argv[2]);
    if (size < 1) Usage();
    const int port = FreePort();
    std::vector<std::string> command;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        for (auto at = arg.find("{port}"); at != std::string::npos; at = arg.find("{port}"))
            arg.replace(at, 6, std::to_string(port));
        command.push_back(arg);
    }

    int output[2], input[2];
    if (pipe2(output, O_CLOEXEC) < 0 || pipe2(input, O_CLOEXEC) < 0) {
        std::perror("bench_peer_server: pipe");
        return 1;
    }
    const pid_t parent = getpid();
    pid_t program = fork();
    if (program < 0) {
        std::perror("bench_peer_server: fork");
        return 1;
    }
    if (program == 0) {
        // Its own process group, so socat's forks stop with it; and it dies
        // with this wrapper rather than listening on forever.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (auto& a : command) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::perror(args[0]);
        _exit(127);
    }
    setpgid(program, program);
    close(input[0]);
    close(output[1]);
    const int silentInput = input[1];  // held open, never written

    std::atomic<long> bytes{0};
    std::thread drain([&bytes, from = output[0]] {
        char buffer[65536];
        for (;;) {
            ssize_t n = read(from, buffer, sizeof buffer);
            if (n > 0)
                bytes.fetch_add(n, std::memory_order_relaxed);
            else if (n == 0 || errno != EINTR)
                break;
        }
        close(from);
    });

    auto stopProgram = [&] {
        kill(-program, SIGTERM);
        std::int64_t deadline = bench::NowNs() + 3'000'000'000;
        while (waitpid(program, nullptr, WNOHANG) == 0) {
            if (bench::NowNs() > deadline) {
                kill(-program, SIGKILL);
                waitpid(program, nullptr, 0);
                break;
            }
            usleep(2000);
        }
        kill(-program, SIGKILL);  // forks that outlived it
        close(silentInput);
        drain.join();
    };

    // Up to 10 s for the program to listen.
    for (int i = 0; loopback::ListenQueueLength(port) < 0; ++i) {
        if (i == 1000 || waitpid(program, nullptr, WNOHANG) != 0) {
            std::fprintf(stderr, "bench_peer_server: %s does not listen on port %d\n", command[0].c_str(), port);
            stopProgram();
            return 1;
        }
        usleep(10'000);
    }
    std::printf("port %d\n", port);
    std::fflush(stdout);

    long bytesMark = 0;
    long ticksMark = TicksWithChildren(program);
    long switchesMark = Switches(program);
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::string pending;
    for (;;) {
        char c[256];
        ssize_t r = read(STDIN_FILENO, c, sizeof c);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        pending.append(c, static_cast<std::size_t>(r));
        std::size_t eol = 0;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            long got = bytes.load() - bytesMark;
            if (line == "count") {
                std::printf("handled=%ld\n", got / size);
            } else if (line == "report") {
                long ticks = TicksWithChildren(program);
                long switches = Switches(program);
                std::printf("handled=%ld bytes=%ld cpu_s=%.3f switches=%ld peak_rss_kb=%ld\n", got / size, got,
                            (ticks - ticksMark) / ticksPerSecond, switches - switchesMark,
                            bench::ProcStatusKb(std::to_string(program), "VmHWM"));
                bytesMark += got;
                ticksMark = ticks;
                switchesMark = switches;
            }
            std::fflush(stdout);
        }
    }
    stopProgram();
    return 0;
}
