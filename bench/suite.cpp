// Runs every benchmark and prints one table. Usage:
//   bench_suite [--count N] [--cap SECONDS] [--rounds R] [--presses P]
//               [--idle-seconds S] [--startup-runs K] [--threads T]
//               [--harbor PATH] [--only throughput|other|startup] [--chart PATH]
// --threads is the load generator's thread count (default 2); --harbor runs
// another build of bench_harbor_receiver (to compare two versions of the
// server code).
//
// The throughput runs also measure ncat and socat, the tools one would use
// instead of harbor to take in a message per connection, when they are
// installed. The rates go to throughput.dat beside this program and, drawn by
// gnuplot, to throughput.png there; --chart copies the picture to PATH too.
//
// The suite first moves itself into a private network namespace (root only),
// so the real harbor can listen on its fixed port 12345 without meeting
// anyone else's, and the kernel's listen-queue counters are ours alone.
// Without the rights it stays in the machine's namespace and says so.
#include "bench_common.h"
#include "child_process.h"
#include "loopback_peers.h"
#include "startup_breakdown.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using bench::Child;
using bench::Fields;
using bench::Num;
using bench::Parse;

namespace {

struct Options {
    long count = 50'000;
    double cap = 10;
    int rounds = 2;
    int presses = 1000;
    int idleSeconds = 10;
    int startupRuns = 20;
    std::string harbor = BENCH_HARBOR;  // --harbor: another build of the harbor benchmark program
    int threads = 2;                    // generator threads: one per core of the machine this was tuned on
    std::string only;
    std::string chart;  // where to copy the throughput chart as well
};

// TcpExt counters of this network namespace.
std::map<std::string, long> TcpExt()
{
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    std::map<std::string, long> out;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        n >> name;
        v >> value;
        while (n >> name && v >> value) out[name] = std::atol(value.c_str());
    }
    return out;
}

// Voluntary context switches of all of a process's threads: how often it
// went to sleep, so roughly how often it was woken.
long WakeUps(pid_t pid)
{
    long total = 0;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        total += bench::ProcStatusKb(std::to_string(pid) + "/task/" + entry->d_name, "voluntary_ctxt_switches");
    }
    closedir(dir);
    return total;
}

// CPU ticks (user + system) of a process from /proc/PID/stat.
long Ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return utime + stime;
}

struct RunResult {
    Fields gen;
    Fields server;
    long overflows = 0;
    long drops = 0;
};

// A server the throughput runs measure: a program that prints "port N" and
// answers "count" and "report" like bench_epoll_server.
struct Server {
    std::string name;
    std::vector<std::string> argv;
    bool halfClose = false;  // it closes only at end of stream, so the generator shuts down its write side
};

bool OnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// The tools one would run instead of harbor to take in one message per
// connection, each as its user would start it: listening on 127.0.0.1, the
// received text on standard output (counted by bench_peer_server).
const std::vector<std::string> kPeers = {"ncat", "socat"};

Server Peer(const std::string& name, int size)
{
    std::vector<std::string> argv = {BENCH_PEER_SERVER, "--size", std::to_string(size)};
    if (name == "ncat") {
        // Keeps listening (-k) and prints what every connection sends.
        argv.insert(argv.end(), {"ncat", "-lk", "127.0.0.1", "{port}"});
    } else {
        // A child per connection copying it to standard output; the listen
        // queue as long as harbor's and the epoll server's (SOMAXCONN).
        argv.insert(argv.end(),
                    {"socat", "-u", "TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork,backlog=4096", "STDOUT"});
    }
    return {name, argv, true};
}

// One server against one generator run: a fresh server process each time.
RunResult RunOne(const Server& serverToRun, int concurrency, int size, const Options& o)
{
    Child server(serverToRun.argv, {"QT_QPA_PLATFORM=offscreen"});
    std::string portLine = server.ReadLine();
    if (portLine.rfind("port ", 0) != 0) throw std::runtime_error(serverToRun.name + ": " + portLine);
    std::string port = portLine.substr(5);
    server.Send("report");  // start of the measuring window
    server.ReadLine();

    auto before = TcpExt();
    RunResult r;
    {
        std::vector<std::string> genArgs = {BENCH_LOADGEN,
                                            "--port",
                                            port,
                                            "--concurrency",
                                            std::to_string(concurrency),
                                            "--size",
                                            std::to_string(size),
                                            "--count",
                                            std::to_string(o.count),
                                            "--cap",
                                            std::to_string(o.cap),
                                            "--threads",
                                            std::to_string(o.threads)};
        if (serverToRun.halfClose) genArgs.push_back("--half-close");
        Child gen(genArgs);
        r.gen = Parse(gen.ReadLine(std::chrono::milliseconds(static_cast<long>(o.cap * 1000) + 30'000)));
        gen.Wait();
    }
    // Connections the generator wrote and left behind may still arrive (a
    // handshake the listen queue dropped is retried by the kernel after 1 s,
    // then 3 s...): wait until every message sent was handled, at most 4 s.
    const long sent = static_cast<long>(Num(r.gen, "sent"));
    for (int i = 0; i < 40; ++i) {
        server.Send("count");
        if (static_cast<long>(Num(Parse(server.ReadLine()), "handled")) >= sent) break;
        std::this_thread::sleep_for(100ms);
    }
    server.Send("report");
    r.server = Parse(server.ReadLine());
    auto after = TcpExt();
    r.overflows = after["ListenOverflows"] - before["ListenOverflows"];
    r.drops = after["ListenDrops"] - before["ListenDrops"];
    server.Finish();
    return r;
}

struct Cell {
    double rate = 0, handled = 0, sent = 0, connectErrors = 0, unfinished = 0, cpu = 0, rss = 0;
    double genCpu = 0, genElapsed = 0, overflows = 0, stallMax = 0, stallP99 = 0, completed = 0;
    double uiCpu = 0, switches = 0, resets = 0;
    int runs = 0;
    std::string status;
    void Add(const RunResult& r, const std::string& server)
    {
        ++runs;
        rate += Num(r.gen, "rate");
        sent += Num(r.gen, "sent");
        completed += Num(r.gen, "completed");
        resets += Num(r.gen, "resets");
        handled += Num(r.server, "handled");
        connectErrors += Num(r.gen, "connect_errors") + Num(r.gen, "other_errors");
        unfinished += Num(r.gen, "unfinished");
        cpu += Num(r.server, "cpu_s");
        switches += Num(r.server, "switches");
        if (r.server.count("ui_cpu_s")) uiCpu += Num(r.server, "ui_cpu_s");
        rss = std::max(rss, Num(r.server, "peak_rss_kb"));
        genCpu += Num(r.gen, "cpu_s");
        genElapsed += Num(r.gen, "elapsed_s");
        overflows += static_cast<double>(r.overflows + r.drops);
        if (r.server.count("stall_max_ms")) {
            stallMax = std::max(stallMax, Num(r.server, "stall_max_ms"));
            stallP99 = std::max(stallP99, Num(r.server, "stall_p99_ms"));
            status = r.server.at("status");
        }
        if (r.gen.count("errors") && r.gen.at("errors") != "none")
            std::fprintf(stderr, "  generator errors against %s: %s\n", server.c_str(), r.gen.at("errors").c_str());
    }
    double Rate() const { return runs ? rate / runs : 0; }
    double Lost() const { return sent - handled; }
};

// One cell of the throughput chart: rate and lost messages of each server.
struct ChartRow {
    int size = 0;
    int concurrency = 0;
    std::map<std::string, std::pair<double, double>> rateAndLost;
};

// "date, CPU model, N CPUs, Linux release": what the chart says it was measured on.
std::string MachineLine()
{
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) != 0) continue;
        auto colon = line.find(':');
        if (colon != std::string::npos) model = line.substr(line.find_first_not_of(" \t", colon + 1));
        break;
    }
    utsname system{};
    uname(&system);
    char date[64];
    std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
    std::string out = std::string(date) + ", " + model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
                      " CPUs, Linux " + system.release;
    for (char& c : out)
        if (c == '"' || c == '\\') c = ' ';  // it goes into a gnuplot string
    return out;
}

// Writes throughput.dat and throughput.gp beside this program and draws
// throughput.png with gnuplot; copies it to --chart's path if given.
void DrawChart(const std::vector<ChartRow>& rows, const Options& o)
{
    const std::string folder = BENCH_OUT_DIR;
    const std::string data = folder + "/throughput.dat", script = folder + "/throughput.gp",
                      picture = folder + "/throughput.png";
    const std::vector<std::string> names = {"epoll", "harbor", "ncat", "socat"};
    {
        std::ofstream out(data);
        out << "# msg/s and lost messages by concurrency; one block per message size; - where not measured\n";
        int block = 0;
        for (int size : {5, 256}) {
            if (block++) out << "\n\n";
            out << "# " << size << " B: conc";
            for (const auto& n : names) out << " " << n << "_rate";
            for (const auto& n : names) out << " " << n << "_lost";
            out << "\n";
            for (const auto& row : rows) {
                if (row.size != size) continue;
                out << row.concurrency;
                for (int column = 0; column < 2; ++column)
                    for (const auto& n : names) {
                        auto it = row.rateAndLost.find(n);
                        if (it == row.rateAndLost.end())
                            out << " -";
                        else
                            out << " "
                                << static_cast<long>(std::lround(column == 0 ? it->second.first : it->second.second));
                    }
                out << "\n";
            }
        }
    }
    double lowest = INFINITY, highest = 0;
    for (const auto& row : rows)
        for (const auto& [name, rateAndLost] : row.rateAndLost)
            if (rateAndLost.first > 0) {
                lowest = std::min(lowest, rateAndLost.first);
                highest = std::max(highest, rateAndLost.first);
            }
    if (highest == 0) lowest = highest = 1;
    const std::string machine = MachineLine();
    {
        std::ofstream out(script);
        out << "set terminal pngcairo size 1280,600 font 'DejaVu Sans,10' noenhanced\n"
            << "set output '" << picture << "'\n"
            << "set datafile missing '-'\n"
            << "set multiplot layout 1,2 title \"harbor against the epoll limit, ncat and socat: one message per "
               "connection, "
            << o.count << " messages per run, " << o.rounds << " round(s), generator threads " << o.threads << "\\n"
            << machine << "\" font 'DejaVu Sans,11'\n"
            << "set logscale x\nset xrange [0.7:150]\nset xtics ('1' 1, '10' 10, '100' 100)\n"
            << "set xlabel 'connections in flight (concurrency)'\nset ylabel 'messages per second (log scale)'\n"
            // Log y, as the tools' rates lie orders of magnitude apart; both
            // panels on one scale, with room above for the key and labels.
            << "set logscale y\nset format y '%.0f'\nset grid ytics\nset yrange [" << lowest / 2 << ":" << highest * 8
            << "]\nset key top left horizontal maxcols 2 samplen 2 opaque box\n";
        const char* colours[] = {"#777777", "#1f77b4", "#2ca02c", "#ff7f0e"};
        const char* titles[] = {"epoll limit", "harbor", "ncat -lk", "socat fork"};
        int block = 0;
        for (int size : {5, 256}) {
            out << "set title '" << size << "-byte messages'\nplot ";
            for (int i = 0; i < 4; ++i)
                out << "'" << data << "' index " << block << " using 1:" << 2 + i
                    << " with linespoints lw 2 pt 7 ps 1.2 lc rgb '" << colours[i] << "'" << (i == 0 ? " dt 2" : "")
                    << " title '" << titles[i] << "', \\\n  ";
            // Where messages were lost: a red ring and the number.
            out << "for [c=2:5] '" << data << "' index " << block
                << " using 1:(column(c+4) > 0 ? column(c) : NaN) with points pt 6 ps 2.6 lw 2 lc rgb 'red' notitle, \\\n  "
                << "for [c=2:5] '" << data << "' index " << block
                << " using 1:(column(c+4) > 0 ? column(c) : NaN):(sprintf('%d lost', int(column(c+4)))) with labels "
                   "offset 0,1.6 tc rgb 'red' notitle, \\\n  "
                << "NaN with points pt 6 ps 2 lw 2 lc rgb 'red' title 'lost (count beside)'\n";
            ++block;
        }
        out << "unset multiplot\n";
    }
    std::printf("\nChart data: %s\n", data.c_str());
    if (!OnPath("gnuplot")) {
        std::printf("gnuplot is not installed (scripts/install-deps installs gnuplot-nox): no chart drawn\n");
        return;
    }
    std::remove(picture.c_str());
    Child gnuplot({"gnuplot", script}, {}, false);
    int status = gnuplot.Wait(60s);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || access(picture.c_str(), R_OK) != 0) {
        std::printf("gnuplot failed (script %s): no chart drawn\n", script.c_str());
        return;
    }
    std::printf("Chart: %s (%s)\n", picture.c_str(), machine.c_str());
    if (!o.chart.empty()) {
        std::ifstream from(picture, std::ios::binary);
        std::ofstream to(o.chart, std::ios::binary | std::ios::trunc);
        to << from.rdbuf();
        std::printf("%s: %s\n", to ? "Copied to" : "Could not copy it to", o.chart.c_str());
    }
    std::fflush(stdout);
}

void Throughput(const Options& o)
{
    std::printf("\n## Throughput: one message per connection, %ld messages per run, cap %.0f s, %d round(s), "
                "generator threads %d, fresh server per run, servers interleaved\n\n",
                o.count, o.cap, o.rounds, o.threads);
    std::printf("| size B | conc | epoll msg/s | harbor msg/s | harbor/epoll | harbor sent/handled/lost | epoll lost "
                "| listen overflows h/e | CPU us per msg: harbor (its UI thread) / epoll / generator "
                "| context switches per msg h/e | peak RSS MB h/e | UI stall max/p99 ms |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);

    std::vector<std::string> peers;
    for (const auto& name : kPeers) {
        if (OnPath(name))
            peers.push_back(name);
        else
            std::fprintf(stderr, "  %s is not installed (scripts/install-deps installs it): left out\n", name.c_str());
    }
    std::vector<std::string> comparison;  // rows of the second table, printed once all are measured
    std::vector<ChartRow> chart;
    for (int size : {5, 256}) {
        for (int concurrency : {1, 10, 100}) {
            std::vector<Server> servers = {{"epoll", {BENCH_EPOLL_SERVER}}, {"harbor", {o.harbor}}};
            for (const auto& name : peers) servers.push_back(Peer(name, size));
            std::map<std::string, Cell> cells;
            std::map<std::string, std::string> failures;
            for (int round = 0; round < o.rounds; ++round) {
                // Reverse the order every other round, so a slow patch of
                // the machine falls on all of them alike.
                for (std::size_t i = 0; i < servers.size(); ++i) {
                    const Server& server = servers[round % 2 == 0 ? i : servers.size() - 1 - i];
                    if (failures.count(server.name)) continue;
                    try {
                        cells[server.name].Add(RunOne(server, concurrency, size, o), server.name);
                    } catch (const std::exception& e) {
                        // harbor and the epoll server must run; a tool that
                        // fails is reported and left out of this cell.
                        if (server.name == "epoll" || server.name == "harbor") throw;
                        failures[server.name] = e.what();
                        std::fprintf(stderr, "  %s failed (%d B, concurrency %d): %s\n", server.name.c_str(), size,
                                     concurrency, e.what());
                    }
                }
            }
            const Cell& harbor = cells["harbor"];
            const Cell& limit = cells["epoll"];
            std::printf(
                "| %d | %d | %.0f | %.0f | %.2f | %.0f/%.0f/%.0f | %.0f | %.0f/%.0f | %.1f (%.1f) / %.1f / %.1f "
                "| %.2f/%.2f | %.1f/%.1f | %.1f/%.1f |\n",
                size, concurrency, limit.Rate(), harbor.Rate(), harbor.Rate() / limit.Rate(), harbor.sent,
                harbor.handled, harbor.Lost(), limit.Lost(), harbor.overflows, limit.overflows,
                harbor.cpu / harbor.handled * 1e6, harbor.uiCpu / harbor.handled * 1e6, limit.cpu / limit.handled * 1e6,
                (harbor.genCpu + limit.genCpu) / (harbor.completed + limit.completed) * 1e6,
                harbor.switches / harbor.handled, limit.switches / limit.handled, harbor.rss / 1024, limit.rss / 1024,
                harbor.stallMax, harbor.stallP99);
            std::fflush(stdout);
            if (harbor.status.find("bytes_received!") == std::string::npos)
                std::fprintf(stderr, "  harbor status line at the end: %s\n", harbor.status.c_str());

            ChartRow row{size, concurrency, {}};
            char text[512];
            std::snprintf(text, sizeof text, "| %d | %d | %.0f | %.0f |", size, concurrency, limit.Rate(),
                          limit.Lost());
            std::string line = text;
            std::string overflows = std::to_string(static_cast<long>(limit.overflows));
            for (const char* name : {"harbor", "ncat", "socat"}) {
                auto it = cells.find(name);
                if (it == cells.end() || it->second.runs == 0) {
                    line += std::string(" ") + (failures.count(name) ? "failed" : "not installed") + " | | | |";
                    overflows += "/-";
                    continue;
                }
                const Cell& cell = it->second;
                std::string resets = cell.resets > 0 ? " (" + std::to_string(static_cast<long>(cell.resets)) + " reset)"
                                                     : "";
                std::snprintf(text, sizeof text, " %.0f | %.2f | %.0f%s | %.1f |", cell.Rate(),
                              cell.Rate() / limit.Rate(), cell.Lost(), resets.c_str(), cell.cpu / cell.handled * 1e6);
                line += text;
                overflows += "/" + std::to_string(static_cast<long>(cell.overflows));
                row.rateAndLost[name] = {cell.Rate(), cell.Lost()};
            }
            row.rateAndLost["epoll"] = {limit.Rate(), limit.Lost()};
            comparison.push_back(line + " " + overflows + " |");
            chart.push_back(row);
        }
    }

    std::printf("\n## Beside the tools one would use instead: ncat -lk and socat fork, same generator (shutting "
                "down its write side after the message for them), lost = sent - handled, handled = bytes on "
                "their standard output / message size; (N reset): connections the generator saw reset instead of "
                "closed\n\n");
    std::printf("| size B | conc | epoll msg/s | epoll lost | harbor msg/s | harbor/epoll | harbor lost "
                "| harbor CPU us/msg | ncat msg/s | ncat/epoll | ncat lost | ncat CPU us/msg | socat msg/s "
                "| socat/epoll | socat lost | socat CPU us/msg | listen overflows e/h/n/s |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& line : comparison) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    DrawChart(chart, o);
}

// Is the generator the limit? Against the epoll server at concurrency 100,
// with 1, 2 and 4 generator threads: if more threads barely raise the rate,
// the generator is not what holds it down.
void GeneratorCheck(const Options& o)
{
    std::printf("\n## Generator check: epoll server, 5-byte messages, %ld messages, concurrency 100\n\n", o.count);
    std::printf("| generator threads | msg/s | generator CPU (of one core) | server CPU (of one core) |\n"
                "|---|---|---|---|\n");
    for (int threads : {1, 2, 4, 2}) {
        Child server({BENCH_EPOLL_SERVER});
        std::string port = server.ReadLine().substr(5);
        Child gen({BENCH_LOADGEN, "--port", port, "--concurrency", "100", "--size", "5", "--count",
                   std::to_string(o.count), "--cap", std::to_string(o.cap), "--threads", std::to_string(threads)});
        Fields f = Parse(gen.ReadLine(std::chrono::milliseconds(static_cast<long>(o.cap * 1000) + 30'000)));
        gen.Wait();
        server.Send("report");
        Fields s = Parse(server.ReadLine());
        server.Finish();
        double elapsed = Num(f, "elapsed_s");
        std::printf("| %d | %.0f | %.0f%% | %.0f%% |\n", threads, Num(f, "rate"), Num(f, "cpu_s") / elapsed * 100,
                    Num(s, "cpu_s") / elapsed * 100);
        std::fflush(stdout);
    }
}

void Idle(const Options& o)
{
    Child harbor({BENCH_REAL_HARBOR}, {"QT_QPA_PLATFORM=offscreen"}, false);
    Child courier({BENCH_REAL_COURIER}, {"QT_QPA_PLATFORM=offscreen"}, false);
    std::this_thread::sleep_for(2s);  // start-up is not idle time
    long h0 = Ticks(harbor.Pid()), c0 = Ticks(courier.Pid());
    long hw0 = WakeUps(harbor.Pid()), cw0 = WakeUps(courier.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
    long h1 = Ticks(harbor.Pid()), c1 = Ticks(courier.Pid());
    long hw1 = WakeUps(harbor.Pid()), cw1 = WakeUps(courier.Pid());
    std::printf("\n## Idle CPU of the real programs, both running, left alone %d s (after 2 s of start-up)\n\n",
                o.idleSeconds);
    std::printf("| program | CPU ticks (1/%ld s) | wake-ups (voluntary context switches, all threads) |\n"
                "|---|---|---|\n| harbor | %ld | %ld |\n| courier | %ld | %ld |\n",
                sysconf(_SC_CLK_TCK), h1 - h0, hw1 - hw0, c1 - c0, cw1 - cw0);
    std::fflush(stdout);
}

void StartUp(const Options& o)
{
    StartUpAndMemory(o.startupRuns);
}

void Press(const Options& o)
{
    Child press({BENCH_PRESS_LATENCY, std::to_string(o.presses)}, {"QT_QPA_PLATFORM=offscreen"});
    Fields f = Parse(press.ReadLine(std::chrono::seconds(60 + o.presses / 10)));
    press.Wait();
    std::printf("\n## Press of Send in courier to the text in harbor's Message field, one process, %s presses\n\n",
                f["presses"].c_str());
    std::printf("| median ms | p99 ms | max ms | missed |\n|---|---|---|---|\n| %s | %s | %s | %s |\n",
                f["median_ms"].c_str(), f["p99_ms"].c_str(), f["max_ms"].c_str(), f["missed"].c_str());
    std::fflush(stdout);
}

[[noreturn]] void Usage()
{
    std::fprintf(stderr, "usage: bench_suite [--count N] [--cap SECONDS] [--rounds R] [--presses P] "
                         "[--idle-seconds S] [--startup-runs K] [--threads T] [--harbor PATH] "
                         "[--only throughput|other|startup] "
                         "[--chart PATH]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) Usage();
        std::string v = argv[++i];
        if (a == "--count")
            o.count = std::atol(v.c_str());
        else if (a == "--cap")
            o.cap = std::atof(v.c_str());
        else if (a == "--rounds")
            o.rounds = std::atoi(v.c_str());
        else if (a == "--presses")
            o.presses = std::atoi(v.c_str());
        else if (a == "--idle-seconds")
            o.idleSeconds = std::atoi(v.c_str());
        else if (a == "--startup-runs")
            o.startupRuns = std::atoi(v.c_str());
        else if (a == "--only")
            o.only = v;
        else if (a == "--threads")
            o.threads = std::atoi(v.c_str());
        else if (a == "--harbor")
            o.harbor = v;
        else if (a == "--chart")
            o.chart = v;
        else
            Usage();
    }
    signal(SIGPIPE, SIG_IGN);
    // Qt wants a private runtime folder; give the children one.
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        static char runtime[] = "/tmp/bench-runtime-XXXXXX";
        if (mkdtemp(runtime)) {
            setenv("XDG_RUNTIME_DIR", runtime, 1);
            std::atexit([] { rmdir(runtime); });
        }
    }
    bool privateNet = loopback::EnterPrivateNetwork();
    std::int64_t begin = bench::NowNs();
    std::printf("# harbor benchmarks (%s network namespace; %ld CPUs online; load average at start: ",
                privateNet ? "private" : "the machine's own", sysconf(_SC_NPROCESSORS_ONLN));
    {
        std::ifstream load("/proc/loadavg");
        std::string l1;
        load >> l1;
        std::printf("%s)\n", l1.c_str());
    }
    if (!privateNet)
        std::printf("Could not enter a private network namespace: the real harbor's port 12345 may be taken "
                    "and listen-queue counters include other traffic.\n");
    try {
        if (o.only.empty() || o.only == "throughput") {
            Throughput(o);
            GeneratorCheck(o);
        } else if (!o.chart.empty()) {
            std::printf("--chart: no throughput runs, so no chart\n");
        }
        if (o.only.empty() || o.only == "other") {
            Press(o);
            StartUp(o);
            Idle(o);
        } else if (o.only == "startup") {
            StartUp(o);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_suite: %s\n", e.what());
        return 1;
    }
    std::printf("\nTotal time: %.0f s\n", (bench::NowNs() - begin) / 1e9);
    return 0;
}
