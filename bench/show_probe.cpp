// Loaded into an unchanged Qt program with LD_PRELOAD: notes when the first
// window is exposed and when its first frame has been painted, then after a
// short settle time writes
//   shown_ns=<CLOCK_MONOTONIC at the first expose> painted_ns=<... after the first paint>
//   cpu_us=<CPU time of all threads up to the first paint>
//   hwm_kb=<VmHWM> rss_kb=<VmRSS> anon_kb=<RssAnon> file_kb=<RssFile>
// to the file named by BENCH_PROBE_OUT and ends the process at once.
// Without BENCH_PROBE_OUT it does nothing. BENCH_PROBE_SETTLE_MS=0 ends it
// right after the first frame (for counting the instructions up to there).
#include "bench_common.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWindow>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int DefaultSettleMs = 200;  // lets the first paint and its buffers happen

int SettleMs()
{
    const char* value = std::getenv("BENCH_PROBE_SETTLE_MS");
    return value ? std::atoi(value) : DefaultSettleMs;
}

class FirstExpose : public QObject {
public:
    FirstExpose()
    {
        finish_.setSingleShot(true);
        connect(&finish_, &QTimer::timeout, this, [this] { Finish(); });
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && shownNs_ == 0 && watched->isWindowType() &&
            static_cast<QWindow*>(watched)->isExposed()) {
            // An expose that leaves the window unexposed (xcb sends one
            // before the window is mapped) shows nothing: this is the real one.
            shownNs_ = bench::NowNs();
            finish_.start(NoPaintMs);
        } else if (event->type() == QEvent::Paint && shownNs_ != 0 && !painting_) {
            // The whole window is painted in one pass (during the expose, or
            // on the update it asks for): a call queued now runs after it.
            painting_ = true;
            QTimer::singleShot(0, this, [this] {
                paintedNs_ = bench::NowNs();
                paintedCpuS_ = bench::ProcessCpuSeconds();
                finish_.start(SettleMs());
            });
        }
        return false;
    }

private:
    static constexpr int NoPaintMs = 5000;  // a window that never paints still gets its report

    void Finish()
    {
        std::string self = std::to_string(getpid());
        if (FILE* out = std::fopen(std::getenv("BENCH_PROBE_OUT"), "w")) {
            std::fprintf(out,
                         "shown_ns=%lld painted_ns=%lld cpu_us=%.0f hwm_kb=%ld rss_kb=%ld anon_kb=%ld file_kb=%ld\n",
                         static_cast<long long>(shownNs_), static_cast<long long>(paintedNs_), paintedCpuS_ * 1e6,
                         bench::ProcStatusKb(self, "VmHWM"), bench::ProcStatusKb(self, "VmRSS"),
                         bench::ProcStatusKb(self, "RssAnon"), bench::ProcStatusKb(self, "RssFile"));
            std::fclose(out);
        }
        _exit(0);
    }

    QTimer finish_;
    bool painting_ = false;
    std::int64_t shownNs_ = 0;
    std::int64_t paintedNs_ = 0;
    double paintedCpuS_ = 0;  // CPU of all threads up to the first frame
};

void Install()
{
    QCoreApplication::instance()->installEventFilter(new FirstExpose);
}

struct Register {
    Register()
    {
        if (std::getenv("BENCH_PROBE_OUT")) qAddPreRoutine(Install);
    }
} registered;

}  // namespace
