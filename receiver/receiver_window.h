#pragma once

#include "components/controls.h"
#include "components/form.h"
#include "components/latest_value.h"
#include "desktop/accessible_notice.h"
#include "desktop/desktop_attention.h"
#include "sockets/tcp_server.h"

#include <QTimer>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Receiver {

// harbor's window "Receiver": listens while it is open and shows the port,
// text and address of the last message and how many bytes it had.
class TForm1 : public TForm {
public:
    TForm1();
    ~TForm1() override;
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    TLabel* Label1;
    TLabel* Label2;
    TLabel* Label3;
    TStatusBar* StatusBar1;
    TEdit* Edit1;
    TEdit* Edit2;
    TEdit* Edit3;
    std::unique_ptr<TTcpServer> TcpServer1;

    void FormCreate(TObject* Sender);
    void FormClose(TObject* Sender, TCloseAction& Action);
    // Runs on a server worker thread, once per accepted connection.
    void TcpServer1Accept(TObject* Sender, TCustomIpClient* ClientSocket);

private:
    // What one message puts in the window, applied on the UI thread as one.
    struct Shown {
        std::string port;
        std::string text;
        std::string host;
        std::string status;
        bool message = false;  // bytes arrived: worth the user's attention
    };
    void Show(Shown shown);
    void ShowWaiting();
    void ShowNotListening(const std::string& reason);
    // Where the window listens, as the status line's tooltip says it.
    std::string ListeningHint() const;

    std::string notListening_;  // the status text of a failed open
    std::unique_ptr<DesktopAttention> attention_;
    AccessibleNotice* notice_;  // what a screen reader hears of a message while the window is in front

    // Only the newest message waiting to be shown matters, and a person sees
    // at most a frame's worth of updates: under a flood of connections the
    // UI thread shows a few messages a frame and skips to the newest, instead
    // of repainting for every message.
    static constexpr std::chrono::milliseconds FrameInterval{16};
    static constexpr int UpdatesPerFrame = 4;
    LatestValue<Shown> waiting_;
    // Beside it, each sender's newest message with bytes, for the desktop's
    // notifications: a newer connection that brings nothing, or a message
    // from someone else, may replace a message in waiting_ before it is
    // shown, but not before it is notified. As many senders as notifications
    // can stand.
    NewestPerKey<std::string, std::string> toNotify_{NotificationPacer::DefaultStanding};
    std::chrono::steady_clock::time_point frameStart_;
    int shownThisFrame_ = 0;
    QTimer nextFrame_;
};

extern TForm1* Form1;

// Where harbor listens, in words the person who sends to it can act on:
// the port and this machine's addresses (those given when host is empty,
// its own network addresses), or why it does not listen (notListening,
// the status text of a failed open).
std::string ListeningText(bool listening, const std::string& host, int port, const std::vector<std::string>& addresses,
                          const std::string& notListening);

// The message text in a receive buffer: the first count bytes, up to the
// first zero byte among them.
std::string MessageText(const char* buffer, int count);

}  // namespace Receiver
