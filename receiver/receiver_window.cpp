#include "receiver_window.h"

#include "components/conversions.h"
#include "desktop/live_hint.h"
#include "sockets/address.h"
#include "sockets/local_addresses.h"

#include <cstring>

#ifndef HARBOR_LOCAL_HOST
#define HARBOR_LOCAL_HOST ""
#endif
#ifndef HARBOR_LOCAL_PORT
#define HARBOR_LOCAL_PORT "12345"
#endif
#ifndef HARBOR_APP_ID
#define HARBOR_APP_ID "harbor"
#endif

namespace {

// How a message's sender is named wherever the window tells of it beyond its
// fields: the desktop notification's summary and the screen reader's notice.
std::string MessageFrom(const std::string& host)
{
    return "Message from " + host;
}

}  // namespace

namespace Receiver {

TForm1* Form1 = nullptr;

TForm1::TForm1()
{
    // Design
    SetCaption("Receiver");
    SetClientSize(265, 100);
    SetPlace(432, 402);
    SetDesignFont("Tahoma", 11);
    Label1 = new TLabel(this, {8, 8, 64, 13}, "Port Number:");
    Label2 = new TLabel(this, {8, 32, 46, 13}, "Message:");
    Label3 = new TLabel(this, {8, 56, 31, 13}, "From: ");
    StatusBar1 = new TStatusBar(this, {0, 81, 265, 19});
    Edit1 = new TEdit(this, {72, 8, 153, 21}, 1);
    Edit2 = new TEdit(this, {72, 32, 153, 21}, 2);
    Edit3 = new TEdit(this, {72, 56, 153, 21}, 3);
    Label1->SetFocusControl(Edit1);
    Label2->SetFocusControl(Edit2);
    Label3->SetFocusControl(Edit3);
    TcpServer1 = std::make_unique<TTcpServer>();
    TcpServer1->SetLocalHost(HARBOR_LOCAL_HOST);
    TcpServer1->SetLocalPort(HARBOR_LOCAL_PORT);
    TcpServer1->OnAccept = [this](TObject* Sender, TCustomIpClient* ClientSocket) {
        TcpServer1Accept(Sender, ClientSocket);
    };
    // A server that stops listening while the program runs says why, as a
    // failed open does.
    TcpServer1->OnError = [this](int) {
        QueueOnUiThread([this] {
            if (TcpServer1->Active() && !TcpServer1->Listening()) ShowNotListening(ErrorText(TcpServer1->OpenError()));
        });
    };
    OnCreate = [this](TObject* Sender) { FormCreate(Sender); };
    OnClose = [this](TObject* Sender, TCloseAction& Action) { FormClose(Sender, Action); };

    // What a person who is not looking at the window learns of a message,
    // and where senders reach it, worked out whenever it is asked for.
    attention_ = std::make_unique<DesktopAttention>(this, NotificationSender{"harbor", HARBOR_APP_ID, HARBOR_APP_ID,
                                                                             MessageFrom});
    SetLiveHint(StatusBar1, QAccessible::StatusBar, [this] { return ListeningHint(); });
    notice_ = new AccessibleNotice(this);

    nextFrame_.setSingleShot(true);
    connect(&nextFrame_, &QTimer::timeout, this, [this] { ShowWaiting(); });
}

// The server goes first: it joins its workers, so none is left holding this
// window when the controls are destroyed.
TForm1::~TForm1()
{
    TcpServer1.reset();
    attention_.reset();
}

void TForm1::FormCreate(TObject*)
{
    try {
        TcpServer1->SetActive(true);
    } catch (const EConvertError& error) {
        ShowNotListening(error.Message);
        throw;
    }
    if (!TcpServer1->Listening()) ShowNotListening(ErrorText(TcpServer1->OpenError()));
}

void TForm1::FormClose(TObject*, TCloseAction&)
{
    TcpServer1->SetActive(false);
    TcpServer1->Close();
}

void TForm1::TcpServer1Accept(TObject*, TCustomIpClient* ClientSocket)
{
    char buffer[256];
    int receiveError = 0;
    ClientSocket->OnError = [&receiveError](int error) { receiveError = error; };
    int count = ClientSocket->ReceiveBuf(buffer, sizeof buffer, 0);
    // A silent connection the server gave up for a waiting one is no message.
    if (count <= 0 && ClientSocket->GivenUp()) return;

    Shown shown;
    shown.port = ClientSocket->RemotePort();
    shown.text = MessageText(buffer, count);
    shown.host = ClientSocket->RemoteHost();
    shown.status = count >= 0 ? IntToStr(count) + " bytes received!" : "Receive failed: " + ErrorText(receiveError);
    // A connection closed before any byte (a courier closed without
    // sending) or a failed receive shows in the window but is no message.
    shown.message = count > 0;
    Show(std::move(shown));
}

void TForm1::Show(Shown shown)
{
    if (shown.message) toNotify_.Put(shown.host, shown.text);
    if (!waiting_.Put(std::move(shown))) return;  // an update is already on its way
    QueueOnUiThread([this] { ShowWaiting(); });
}

void TForm1::ShowWaiting()
{
    auto now = std::chrono::steady_clock::now();
    if (now - frameStart_ >= FrameInterval) {
        frameStart_ = now;
        shownThisFrame_ = 0;
    }
    if (shownThisFrame_ >= UpdatesPerFrame) {
        if (!nextFrame_.isActive())
            nextFrame_.start(std::chrono::ceil<std::chrono::milliseconds>(frameStart_ + FrameInterval - now));
        return;  // the newest message stays waiting for the next frame
    }
    auto latest = waiting_.Take();
    if (latest) {
        ++shownThisFrame_;
        Edit1->SetText(latest->port);
        Edit2->SetText(latest->text);
        Edit3->SetText(latest->host);
        StatusBar1->SetSimpleText(latest->status);
        attention_->Showing(latest->message ? std::optional(latest->host) : std::nullopt);
        if (latest->message) notice_->Tell(MessageFrom(latest->host), latest->text);
    }
    for (auto& [host, text] : toNotify_.Take()) attention_->Arrived(host, text);
}

void TForm1::ShowNotListening(const std::string& reason)
{
    const std::string& host = TcpServer1->LocalHost();
    const std::string& port = TcpServer1->LocalPort();
    std::string where = host.empty() ? "port " + port + " (every address of this machine)" : host + " port " + port;
    notListening_ = "Not listening on " + where + ": " + reason;
    StatusBar1->SetSimpleText(notListening_);
}

std::string TForm1::ListeningHint() const
{
    const std::string& host = TcpServer1->LocalHost();
    bool everyAddress = host.empty() || host == "0.0.0.0";
    return ListeningText(TcpServer1->Listening(), everyAddress ? "" : host, TcpServer1->BoundPort(),
                         everyAddress ? LocalIPv4Addresses() : std::vector<std::string>{}, notListening_);
}

std::string ListeningText(bool listening, const std::string& host, int port, const std::vector<std::string>& addresses,
                          const std::string& notListening)
{
    if (!listening) return notListening.empty() ? "Not listening" : notListening;
    std::string text = "Listening on port " + IntToStr(port) + " at ";
    if (!host.empty()) return text + host;
    if (addresses.empty()) return text + "every address of this machine";
    for (std::size_t i = 0; i < addresses.size(); ++i) text += (i ? ", " : "") + addresses[i];
    return text;
}

std::string MessageText(const char* buffer, int count)
{
    if (count <= 0) return {};
    return std::string(buffer, strnlen(buffer, static_cast<std::size_t>(count)));
}

}  // namespace Receiver
