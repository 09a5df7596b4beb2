// What silent peers cost.
// Usage: bench_silent_peers [--runs N] [--idle-seconds S] [--harbor-platform P]
//
// 1. Wait behind ten silent peers: harbor's window in this process (offscreen,
//    a port the system picks, the server's default silence limit). Ten peers
//    hold every worker and have been silent past the limit; an eleventh
//    connects and writes at once. Timed from its connect to its text in the
//    Message field, N runs (default 20) for each kind of silent peer: one that
//    ignores the server's end, as courier does until its next press (its
//    worker comes free when the grace is over), and one that closes as soon
//    as it sees the end. After each run a fresh silent peer takes the freed
//    worker; runs wait until the oldest silent peer is past the limit again.
//    One more run with all ten just connected shows the wait for the limit.
//    --runs 0 leaves this part out.
// 2. Idle: the real harbor alone, then with ten silent peers holding every
//    worker and nobody waiting, each left S seconds (default 10) after 2 s of
//    start-up; CPU ticks and wake-ups (voluntary context switches) of the UI
//    thread and of the server's threads apart. harbor runs on the Qt platform
//    P (default offscreen, where its window is active and the text cursor
//    blinks; "xcb" uses $DISPLAY, e.g. under xvfb-run, where without a window
//    manager the window has no focus).
//
// Run as root, the program first moves into a private network namespace, so
// the real harbor's fixed port 12345 meets nobody else's; otherwise it stays
// in the machine's namespace and says so.
#include "receiver_window.h"

#include "bench_common.h"
#include "components/application.h"
#include "loopback_peers.h"
#include "sockets/file_descriptor.h"

#include <QApplication>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// --- 1. the wait behind ten silent peers ------------------------------------------

struct Silent {
    FileDescriptor socket;
    Clock::time_point since;
};

class WaitBench {
public:
    explicit WaitBench(bool closeOnEnd) : closeOnEnd_(closeOnEnd)
    {
        auto inner = form_.TcpServer1->OnAccept;
        form_.TcpServer1->OnAccept = [this, inner](TObject* sender, TCustomIpClient* client) {
            entered_.fetch_add(1);
            inner(sender, client);
        };
        form_.Loaded();
        form_.FormCreate(&form_);
        form_.show();
        port_ = form_.TcpServer1->BoundPort();
    }
    ~WaitBench()
    {
        // The peers leave before the window, so no worker is left waiting on one.
        silent_.clear();
        ended_.clear();
    }

    bool Listening() const { return form_.TcpServer1->Listening(); }

    // Tops the silent peers up to ten, each accepted before the next connects.
    bool HoldEveryWorker()
    {
        while (silent_.size() < TTcpServer::MaxWorkers) {
            int before = entered_.load();
            FileDescriptor socket = loopback::Connect(port_);
            if (!socket.IsOpen()) return false;
            silent_.push_back({std::move(socket), Clock::now()});
            if (!Pump([&] { return entered_.load() > before; }, 10s)) return false;
        }
        return true;
    }

    // Milliseconds from the eleventh's connect to its text shown, or -1.
    double Run(const std::string& text)
    {
        std::int64_t start = bench::NowNs();
        FileDescriptor socket = loopback::Connect(port_);
        if (!socket.IsOpen()) return -1;
        bool shown = ::send(socket.Get(), text.data(), text.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(text.size()) &&
                     Pump([&] { return form_.Edit2->Text() == text; }, 30s);
        double ms = (bench::NowNs() - start) / 1e6;
        socket.Reset();
        // The given-up peer leaves the line; a fresh one takes its place.
        for (auto it = silent_.begin(); it != silent_.end();)
            if (loopback::EndedByServer(it->socket)) {
                ended_.push_back(std::move(it->socket));
                it = silent_.erase(it);
            } else {
                ++it;
            }
        return shown ? ms : -1;
    }

    // Waits until the oldest silent peer is past the limit.
    void WaitPastLimit()
    {
        auto due = silent_.front().since + TTcpServer::DefaultSilentPeerLimit + 100ms;
        Pump([&] { return Clock::now() >= due; }, 20s);
    }

private:
    // Runs the UI thread's events, and closes the peers that saw the end if
    // they are to, until done() or the timeout.
    template <typename Done>
    bool Pump(Done done, std::chrono::milliseconds timeout)
    {
        auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            if (closeOnEnd_)
                for (auto& peer : silent_)
                    if (loopback::EndedByServer(peer.socket)) ::shutdown(peer.socket.Get(), SHUT_RDWR);
            std::vector<pollfd> fds;
            for (auto& peer : silent_) fds.push_back({peer.socket.Get(), POLLRDHUP, 0});
            ::poll(fds.data(), fds.size(), 1);
        }
        return true;
    }

    bool closeOnEnd_;
    std::deque<Silent> silent_;
    std::vector<FileDescriptor> ended_;  // given up by the server, kept open as the peers left them
    std::atomic<int> entered_{0};
    int port_ = 0;
    Receiver::TForm1 form_;  // last: its workers count into entered_
};

struct Figures {
    std::vector<double> ms;
    int missed = 0;
};

Figures TimeWaits(bool closeOnEnd, int runs)
{
    Figures figures;
    WaitBench bench(closeOnEnd);
    if (!bench.Listening() || !bench.HoldEveryWorker()) {
        std::fprintf(stderr, "could not hold every worker\n");
        figures.missed = runs;
        return figures;
    }
    for (int run = 0; run < runs; ++run) {
        bench.WaitPastLimit();
        double ms = bench.Run("run " + std::to_string(run));
        if (ms < 0)
            ++figures.missed;
        else
            figures.ms.push_back(ms);
        bench.HoldEveryWorker();
    }
    return figures;
}

double TimeWaitForTheLimit()
{
    WaitBench bench(false);
    if (!bench.Listening() || !bench.HoldEveryWorker()) return -1;
    return bench.Run("patient");
}

// --- 2. idle ----------------------------------------------------------------------

struct ThreadUse {
    long ticks = 0;
    long wakeUps = 0;
};

// CPU ticks and voluntary context switches of the process's UI thread (its
// main thread) and of all its other threads together.
std::pair<ThreadUse, ThreadUse> Use(pid_t pid)
{
    ThreadUse ui, others;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(base.c_str());
    while (dirent* entry = tasks ? ::readdir(tasks) : nullptr) {
        std::string tid = entry->d_name;
        if (tid == "." || tid == "..") continue;
        std::ifstream file(base + "/" + tid + "/stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stol(field);
        ThreadUse& use = tid == std::to_string(pid) ? ui : others;
        use.ticks += ticks;
        use.wakeUps += bench::ProcStatusKb(std::to_string(pid) + "/task/" + tid, "voluntary_ctxt_switches");
    }
    if (tasks) ::closedir(tasks);
    return {ui, others};
}

struct IdleFigures {
    ThreadUse ui, others;
    int held = 0;
    bool ok = false;
};

IdleFigures MeasureIdle(const char* harbor, const std::string& platform, int silentPeers, int seconds)
{
    IdleFigures figures;
    pid_t pid = ::fork();
    if (pid == 0) {
        FileDescriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
        ::dup2(null.Get(), STDIN_FILENO);
        ::dup2(null.Get(), STDOUT_FILENO);
        ::dup2(null.Get(), STDERR_FILENO);
        ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
        ::execl(harbor, harbor, nullptr);
        ::_exit(127);
    }
    auto deadline = Clock::now() + 20s;
    while (loopback::ListenQueueLength(12345) < 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::vector<FileDescriptor> held;
    if (loopback::ListenQueueLength(12345) >= 0) {
        for (int i = 0; i < silentPeers; ++i) {
            FileDescriptor socket = loopback::Connect(12345);
            if (socket.IsOpen()) held.push_back(std::move(socket));
        }
        // Every one accepted: nobody waits.
        while (loopback::ListenQueueLength(12345) != 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        figures.ok = loopback::ListenQueueLength(12345) == 0;
        std::this_thread::sleep_for(2s);  // start-up is not idle time
        auto [ui0, others0] = Use(pid);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        auto [ui1, others1] = Use(pid);
        figures.ui = {ui1.ticks - ui0.ticks, ui1.wakeUps - ui0.wakeUps};
        figures.others = {others1.ticks - others0.ticks, others1.wakeUps - others0.wakeUps};
        for (const FileDescriptor& socket : held) figures.held += loopback::EndedByServer(socket) ? 0 : 1;
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return figures;  // the held peers close here, after harbor has ended
}

void PrintWaits(int runs)
{
    std::printf("\n## From an eleventh connection to its text shown, ten silent peers past the %lld s limit "
                "holding every worker (%d runs each)\n\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(TTcpServer::DefaultSilentPeerLimit).count()),
                runs);
    std::printf("| silent peers | median ms | min ms | worst ms | missed |\n|---|---|---|---|---|\n");
    for (bool closeOnEnd : {false, true}) {
        Figures f = TimeWaits(closeOnEnd, runs);
        std::printf("| %s | %.1f | %.1f | %.1f | %d |\n",
                    closeOnEnd ? "close when they see the end" : "ignore the end (like courier)",
                    bench::Percentile(f.ms, 50), bench::Percentile(f.ms, 0), bench::Percentile(f.ms, 100), f.missed);
        std::fflush(stdout);
    }
    std::printf("\nWith all ten silent peers just connected, the eleventh was shown after %.0f ms.\n",
                TimeWaitForTheLimit());
    std::fflush(stdout);
}

void PrintIdle(const std::string& platform, int seconds)
{
    std::printf("\n## Idle CPU of the real harbor (platform %s), %d s after 2 s of start-up\n\n", platform.c_str(),
                seconds);
    std::printf("| held silent peers | still held after | UI thread ticks | UI thread wake-ups | "
                "server threads ticks | server threads wake-ups |\n|---|---|---|---|---|---|\n");
    for (int peers : {0, TTcpServer::MaxWorkers}) {
        IdleFigures f = MeasureIdle(BENCH_REAL_HARBOR, platform, peers, seconds);
        if (!f.ok)
            std::printf("| %d | harbor did not listen on 12345 or did not accept them | | | | |\n", peers);
        else
            std::printf("| %d | %d | %ld | %ld | %ld | %ld |\n", peers, f.held, f.ui.ticks, f.ui.wakeUps,
                        f.others.ticks, f.others.wakeUps);
        std::fflush(stdout);
    }
    std::printf("\nCPU ticks are 1/%ld s.\n", ::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 20, idleSeconds = 10;
    std::string harborPlatform = "offscreen";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (option == "--idle-seconds")
            idleSeconds = std::atoi(argv[i + 1]);
        else if (option == "--harbor-platform")
            harborPlatform = argv[i + 1];
    }
    bool privateNetwork = loopback::EnterPrivateNetwork();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication windowing(argc, argv);
    TApplication application("bench");

    std::printf("# Silent peers%s\n", privateNetwork ? "" : " (in the machine's network namespace: not root?)");
    if (runs > 0) PrintWaits(runs);
    PrintIdle(harborPlatform, idleSeconds);
    return 0;
}
