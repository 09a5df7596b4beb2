// harbor's receiving path as the program runs it: the Receiver window with
// its server on a port the system picks, shown (offscreen unless the
// environment says otherwise) and updated by the Qt event loop. A wrapper
// around the window's OnAccept handler counts the messages it processed.
// A 1 ms timer on the UI thread records how late each of its ticks comes.
//
// Prints "port N" once listening. Control on standard input, one a line:
//   count   prints "handled=N"
//   report  prints "handled=N cpu_s=C ui_cpu_s=U switches=S peak_rss_kb=K
//           stall_max_ms=M stall_p99_ms=P ticks=T status=<status line, _ for
//           spaces>" and starts the next measuring window: counts, CPU (all
//           threads, and the UI thread alone), context switches of all
//           threads, stalls

//   end of input ends the program.
#include "receiver_window.h"

#include "bench_common.h"
#include "components/application.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication windowing(argc, argv);
    TApplication application("bench");

    // Before the window: its server's workers count into it until the window
    // (and with it the server, which joins them) is gone.
    std::atomic<long> handled{0};
    Receiver::TForm1 form;
    Receiver::Form1 = &form;
    auto inner = form.TcpServer1->OnAccept;
    form.TcpServer1->OnAccept = [&handled, inner](TObject* sender, TCustomIpClient* client) {
        inner(sender, client);
        handled.fetch_add(1, std::memory_order_relaxed);
    };
    form.Loaded();
    form.FormCreate(&form);
    if (!form.TcpServer1->Listening()) {
        std::fprintf(stderr, "not listening: %s\n", form.StatusBar1->SimpleText().c_str());
        return 1;
    }
    form.show();

    // Lateness of a 1 ms timer: the gap between two ticks beyond 1 ms.
    std::vector<double> lateMs;
    lateMs.reserve(1 << 20);
    std::int64_t lastTick = bench::NowNs();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        std::int64_t now = bench::NowNs();
        double late = (now - lastTick) / 1e6 - 1.0;
        lateMs.push_back(late > 0 ? late : 0);
        lastTick = now;
    });
    probe.start();

    double cpuMark = bench::ProcessCpuSeconds();
    double uiCpuMark = bench::ThreadCpuSeconds();
    long switchesMark = bench::ContextSwitches();
    long handledMark = 0;
    std::string command;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char c[256];
        ssize_t r = read(STDIN_FILENO, c, sizeof c);
        if (r <= 0) {
            input.setEnabled(false);
            QApplication::quit();
            return;
        }
        command.append(c, static_cast<std::size_t>(r));
        std::size_t eol = 0;
        while ((eol = command.find('\n')) != std::string::npos) {
            std::string line = command.substr(0, eol);
            command.erase(0, eol + 1);
            long now = handled.load();
            if (line == "count") {
                std::printf("handled=%ld\n", now - handledMark);
            } else if (line == "report") {
                double cpu = bench::ProcessCpuSeconds();
                double worst = lateMs.empty() ? 0 : *std::max_element(lateMs.begin(), lateMs.end());
                std::string status = form.StatusBar1->SimpleText();
                for (char& ch : status)
                    if (ch == ' ') ch = '_';
                double uiCpu = bench::ThreadCpuSeconds();
                long switches = bench::ContextSwitches();
                std::printf("handled=%ld cpu_s=%.3f ui_cpu_s=%.3f switches=%ld peak_rss_kb=%ld stall_max_ms=%.2f "
                            "stall_p99_ms=%.2f ticks=%zu status=%s\n",
                            now - handledMark, cpu - cpuMark, uiCpu - uiCpuMark, switches - switchesMark,
                            bench::PeakRssKb(), worst, bench::Percentile(lateMs, 99), lateMs.size(), status.c_str());
                handledMark = now;
                cpuMark = cpu;
                uiCpuMark = uiCpu;
                switchesMark = switches;
                lateMs.clear();
                lastTick = bench::NowNs();
            }
            std::fflush(stdout);
        }
    });

    std::printf("port %d\n", form.TcpServer1->BoundPort());
    std::fflush(stdout);
    QApplication::exec();
    // The window's server joins its workers as the window goes.
    return 0;
}
