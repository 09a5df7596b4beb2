// Both windows in one process, as a person would have them: each press of
// courier's "Send" (Button1->click()) is timed until harbor's Message field
// (Edit2) shows the text. The wait runs the Qt event loop; the field's
// textChanged signal ends it. Prints "presses=N median_ms=M p99_ms=P max_ms=X
// missed=K". Usage: bench_press_latency [PRESSES]
#include "receiver_window.h"
#include "sender_window.h"

#include "bench_common.h"
#include "components/application.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    int presses = argc > 1 ? std::atoi(argv[1]) : 1000;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication windowing(argc, argv);
    TApplication application("bench");
    Application->CreateForm(Receiver::Form1);
    Application->CreateForm(Sender::Form1);
    Receiver::TForm1& harbor = *Receiver::Form1;
    Sender::TForm1& courier = *Sender::Form1;
    if (!harbor.TcpServer1->Listening()) {
        std::fprintf(stderr, "not listening: %s\n", harbor.StatusBar1->SimpleText().c_str());
        return 1;
    }
    harbor.show();
    courier.show();
    const std::string text = "hello";
    courier.Edit1->SetText("127.0.0.1");
    courier.Edit2->SetText(std::to_string(harbor.TcpServer1->BoundPort()));
    courier.Edit3->SetText(text);

    QEventLoop loop;
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, &loop, &QEventLoop::quit);
    std::int64_t shownNs = 0;
    // The loop as context: the connection ends with the locals it uses, before
    // the application object destroys the windows.
    QObject::connect(harbor.Edit2, &QLineEdit::textChanged, &loop, [&](const QString& now) {
        if (now.toStdString() == text) {
            shownNs = bench::NowNs();
            loop.quit();
        }
    });
    // Settle the windows and the first connection before timing.
    QTimer::singleShot(200, &loop, &QEventLoop::quit);
    loop.exec();

    std::vector<double> ms;
    int missed = 0;
    for (int i = 0; i < presses; ++i) {
        harbor.Edit2->SetText("");
        shownNs = 0;
        std::int64_t pressNs = bench::NowNs();
        courier.Button1->click();
        if (shownNs == 0) {
            giveUp.start(2000);
            loop.exec();
            giveUp.stop();
        }
        if (shownNs == 0) {
            ++missed;
            continue;
        }
        ms.push_back((shownNs - pressNs) / 1e6);
    }
    double worst = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    std::printf("presses=%d median_ms=%.3f p99_ms=%.3f max_ms=%.3f missed=%d\n", presses, bench::Percentile(ms, 50),
                bench::Percentile(ms, 99), worst, missed);
    return 0;
}
