// Loaded into an unchanged Qt program with LD_PRELOAD: notes when the first
// window is exposed, then after a short settle time writes
//   shown_ns=<CLOCK_MONOTONIC at the first expose> hwm_kb=<VmHWM> rss_kb=<VmRSS>
// to the file named by BENCH_PROBE_OUT and ends the process at once.
// Without BENCH_PROBE_OUT it does nothing.
#include "bench_common.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int SettleMs = 200;  // lets the first paint and its buffers happen

class FirstExpose : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (shownNs_ == 0 && event->type() == QEvent::Expose && watched->isWindowType()) {
            shownNs_ = bench::NowNs();
            QTimer::singleShot(SettleMs, [this] { Finish(); });
        }
        return false;
    }

private:
    void Finish()
    {
        std::string self = std::to_string(getpid());
        if (FILE* out = std::fopen(std::getenv("BENCH_PROBE_OUT"), "w")) {
            std::fprintf(out, "shown_ns=%lld hwm_kb=%ld rss_kb=%ld\n", static_cast<long long>(shownNs_),
                         bench::ProcStatusKb(self, "VmHWM"), bench::ProcStatusKb(self, "VmRSS"));
            std::fclose(out);
        }
        _exit(0);
    }

    std::int64_t shownNs_ = 0;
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
