#include "startup_breakdown.h"

#include "bench_common.h"
#include "child_process.h"

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// One program run the way the tables need it: a name, what it adds to the
// row before it, and its command line.
struct Variant {
    std::string name;
    std::string adds;
    std::vector<std::string> argv;
};

struct Sample {
    double exposeMs = 0;   // fork to the first expose
    double paintedMs = 0;  // fork to the end of the first paint
    double cpuMs = 0;      // CPU of all threads up to the first paint
    double hwmMb = 0;
    double anonMb = 0;
    double fileMb = 0;
};

// bench_startup_parts with the first `count` parts harbor's start-up takes,
// in its order, and then `more`.
std::vector<std::string> Parts(std::size_t count, std::initializer_list<const char*> more = {})
{
    static const char* const harborOrder[] = {"font",       "accessibility", "design-font", "labels",
                                              "status-bar", "edits",         "buddies"};
    std::vector<std::string> argv = {BENCH_STARTUP_PARTS};
    argv.insert(argv.end(), harborOrder, harborOrder + count);
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// harbor's start-up from the bare window, one part at a time in the order
// harbor takes them; then courier's, which branches off after the fields;
// then the yardstick of any window with text, and an alternative measured
// but not taken. Each row's parts are those of the row it is compared with
// (Before) plus its own.
std::vector<Variant> Variants()
{
    return {
        {"bare window", "bench_bare_window: a QWidget of the Receiver's size", {BENCH_BARE_WINDOW}},
        {"+ TForm", "the same window as a TForm, the platform library linked", Parts(0)},
        {"+ font", "the design font registered: fontconfig reads its configuration here", Parts(1)},
        {"+ accessibility", "the form accessibility factory", Parts(2)},
        {"+ labels", "the design font on the window; three captions sized to their text", Parts(4)},
        {"+ status bar", "the status line with its size grip", Parts(5)},
        {"+ edits", "three fields, tab order, focus", Parts(6)},
        {"+ buddies", "each caption names its field", Parts(7)},
        {"+ server", "a TTcpServer listening: its dispatch thread, the port looked up", Parts(7, {"server"})},
        {"harbor", "the real program: start-up frame, TApplication, the Receiver window", {BENCH_REAL_HARBOR}},
        {"+ button", "courier's Send button", Parts(7, {"button"})},
        {"+ client", "a TTcpClient connecting (to a port where nothing listens)", Parts(7, {"button", "client"})},
        {"courier", "the real program: start-up frame, TApplication, the Sender window", {BENCH_REAL_COURIER}},
        {"bare + caption", "one QLabel in the default font: what any text costs", Parts(0, {"text"})},
        {"app font (not taken)", "the design font as the application font: no field lays out in the default font",
         Parts(7, {"app-font"})},
    };
}

// The row each row is compared with.
std::string Before(const std::string& name)
{
    static const std::map<std::string, std::string> before = {
        {"+ TForm", "bare window"},    {"+ font", "+ TForm"},
        {"+ accessibility", "+ font"}, {"+ labels", "+ accessibility"},
        {"+ status bar", "+ labels"},  {"+ edits", "+ status bar"},
        {"+ buddies", "+ edits"},      {"+ server", "+ buddies"},
        {"harbor", "+ server"},        {"+ button", "+ buddies"},
        {"+ client", "+ button"},      {"courier", "+ client"},
        {"bare + caption", "+ TForm"}, {"app font (not taken)", "+ buddies"},
    };
    auto it = before.find(name);
    return it == before.end() ? "" : it->second;
}

std::vector<std::string> ProbeEnv(const std::string& probeOut)
{
    return {"QT_QPA_PLATFORM=offscreen", std::string("LD_PRELOAD=") + BENCH_SHOW_PROBE, "BENCH_PROBE_OUT=" + probeOut};
}

std::optional<Sample> RunOnce(const Variant& variant, const std::string& probeOut)
{
    std::remove(probeOut.c_str());
    std::int64_t start = bench::NowNs();
    bench::Child(variant.argv, ProbeEnv(probeOut), false).Wait(20s);
    std::ifstream in(probeOut);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    bench::Fields f = bench::Parse(line);
    auto number = [&f](const char* key) { return bench::Num(f, key); };
    Sample s;
    s.exposeMs = (number("shown_ns") - static_cast<double>(start)) / 1e6;
    s.paintedMs = (number("painted_ns") - static_cast<double>(start)) / 1e6;
    s.cpuMs = number("cpu_us") / 1e3;
    s.hwmMb = number("hwm_kb") / 1024;
    s.anonMb = number("anon_kb") / 1024;
    s.fileMb = number("file_kb") / 1024;
    return s;
}

bool ValgrindInstalled()
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && access((folder + "/valgrind").c_str(), X_OK) == 0) return true;
    return false;
}

// Instructions the program runs from exec to its first frame, all threads,
// counted by callgrind; nothing when it could not be counted.
std::optional<double> Instructions(const Variant& variant, const std::string& probeOut)
{
    std::string log = probeOut + ".callgrind";
    std::vector<std::string> argv = {"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                     "--log-file=" + log};
    argv.insert(argv.end(), variant.argv.begin(), variant.argv.end());
    auto env = ProbeEnv(probeOut);
    env.push_back("BENCH_PROBE_SETTLE_MS=0");
    pid_t pid = 0;
    {
        bench::Child program(argv, env, false);
        pid = program.Pid();
        program.Wait(300s);
    }
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(log.c_str());
    // Only the program's own process: a child it forks reports a count too.
    std::smatch match;
    std::regex collected("==" + std::to_string(pid) + "== Collected : ([0-9]+)");
    if (!std::regex_search(text, match, collected)) return std::nullopt;
    return std::atof(match[1].str().c_str());
}

double Median(const std::vector<double>& values)
{
    return bench::Percentile(values, 50);
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " (5 min " + five + ")";
}

std::string Format(const char* format, double value)
{
    if (std::isnan(value)) return "-";
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

void StartUpAndMemory(int runs)
{
    const std::vector<Variant> variants = Variants();
    char probeOut[] = "/tmp/bench-probe-XXXXXX";
    int fd = mkstemp(probeOut);
    if (fd >= 0) close(fd);

    // Other work on the machine stretches start-up times many times over and
    // makes them vary by tens of milliseconds. Where it may (as root), the
    // suite runs the timed programs at a real-time priority, which they
    // inherit: they then get the cores when they want them, as on an idle
    // machine, and only the sharing of caches and memory with the rest is
    // left. The priority is dropped again before callgrind's long runs.
    sched_param realtime{};
    realtime.sched_priority = 10;
    const bool realtimeRuns = sched_setscheduler(0, SCHED_FIFO, &realtime) == 0;

    std::string loadBefore = LoadAverage();
    std::map<std::string, std::vector<Sample>> samples;
    for (int round = 0; round < runs; ++round) {
        // Every other round backwards, so a slow patch of the machine falls
        // on all variants alike.
        for (std::size_t i = 0; i < variants.size(); ++i) {
            const Variant& variant = variants[round % 2 == 0 ? i : variants.size() - 1 - i];
            if (auto sample = RunOnce(variant, probeOut))
                samples[variant.name].push_back(*sample);
            else
                std::fprintf(stderr, "  %s: the probe reported nothing\n", variant.name.c_str());
        }
    }
    std::string loadAfterRuns = LoadAverage();
    if (realtimeRuns) {
        sched_param normal{};
        sched_setscheduler(0, SCHED_OTHER, &normal);
    }

    std::map<std::string, double> instructions;
    bool counted = ValgrindInstalled();
    if (counted)
        for (const auto& variant : variants)
            if (auto count = Instructions(variant, probeOut)) instructions[variant.name] = *count / 1e6;
    std::remove(probeOut);

    auto column = [&samples](const std::string& name, double Sample::*field) {
        std::vector<double> values;
        for (const auto& s : samples[name]) values.push_back(s.*field);
        return values;
    };
    auto median = [&](const std::string& name, double Sample::*field) {
        auto values = column(name, field);
        return values.empty() ? NAN : Median(values);
    };
    auto spread = [&](const std::string& name, double Sample::*field) {
        auto values = column(name, field);
        if (values.empty()) return std::string("-");
        char text[96];
        std::snprintf(text, sizeof text, "%.1f (%.1f-%.1f; %.1f-%.1f)", Median(values), bench::Percentile(values, 25),
                      bench::Percentile(values, 75), bench::Percentile(values, 0), bench::Percentile(values, 100));
        return std::string(text);
    };
    auto count = [&instructions](const std::string& name) {
        auto it = instructions.find(name);
        return it == instructions.end() ? NAN : it->second;
    };

    std::printf("\n## Start-up and memory: %d runs of each variant, interleaved, offscreen, %s; load average %s "
                "before, %s after\n\n",
                runs, realtimeRuns ? "at real-time priority (SCHED_FIFO 10)" : "at normal priority (not root)",
                loadBefore.c_str(), loadAfterRuns.c_str());
    std::printf("Times are from fork to the first expose and to the end of the first paint: median (p25-p75; "
                "min-max). Memory is VmHWM 200 ms after the first paint, median. Instructions: callgrind, exec to "
                "the end of the first paint, all threads%s.\n\n",
                counted ? "" : " (valgrind is not installed: not counted)");
    std::printf("| program | first expose ms | first frame ms | CPU ms to first frame | VmHWM MB | anon / file MB "
                "| instructions M |\n|---|---|---|---|---|---|---|\n");
    for (const char* name : {"bare window", "bare + caption", "harbor", "courier"})
        std::printf("| %s | %s | %s | %s | %.2f | %.2f / %.2f | %s |\n", name, spread(name, &Sample::exposeMs).c_str(),
                    spread(name, &Sample::paintedMs).c_str(), Format("%.1f", median(name, &Sample::cpuMs)).c_str(),
                    median(name, &Sample::hwmMb), median(name, &Sample::anonMb), median(name, &Sample::fileMb),
                    Format("%.2f", count(name)).c_str());
    std::printf("\n");
    for (const char* program : {"harbor", "courier"})
        for (const char* yardstick : {"bare window", "bare + caption"})
            std::printf("%s / %s: first expose %.2f x, first frame %.2f x, instructions %s x; peak memory %+.2f MB "
                        "(targets: <= 1.2 x, <= +3 MB against the bare window)\n",
                        program, yardstick, median(program, &Sample::exposeMs) / median(yardstick, &Sample::exposeMs),
                        median(program, &Sample::paintedMs) / median(yardstick, &Sample::paintedMs),
                        Format("%.2f", count(program) / count(yardstick)).c_str(),
                        median(program, &Sample::hwmMb) - median(yardstick, &Sample::hwmMb));

    std::printf("\n### Where it goes: the bare window with one part added per row (each row has the parts of the "
                "row it is compared with, plus its own)\n\n");
    std::printf("| step | adds | compared with | instructions M | +M | VmHWM MB | +MB | first frame ms | +ms |\n"
                "|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& variant : variants) {
        std::string before = Before(variant.name);
        double ms = median(variant.name, &Sample::paintedMs), mb = median(variant.name, &Sample::hwmMb);
        double m = count(variant.name);
        bool first = before.empty();
        std::printf("| %s | %s | %s | %s | %s | %.2f | %s | %s | %s |\n", variant.name.c_str(), variant.adds.c_str(),
                    first ? "" : before.c_str(), Format("%.2f", m).c_str(),
                    first ? "" : Format("%+.2f", m - count(before)).c_str(), mb,
                    first ? "" : Format("%+.2f", mb - median(before, &Sample::hwmMb)).c_str(),
                    spread(variant.name, &Sample::paintedMs).c_str(),
                    first ? "" : Format("%+.1f", ms - median(before, &Sample::paintedMs)).c_str());
    }
    std::printf("\nLoad average at the end: %s\n", LoadAverage().c_str());
    std::fflush(stdout);
}
