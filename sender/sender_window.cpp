#include "sender_window.h"

#include "components/conversions.h"
#include "sockets/address.h"

#include <cstring>

#ifndef COURIER_REMOTE_HOST
#define COURIER_REMOTE_HOST "127.0.0.1"
#endif
#ifndef COURIER_REMOTE_PORT
#define COURIER_REMOTE_PORT "12345"
#endif

namespace Sender {

TForm1* Form1 = nullptr;

TForm1::TForm1()
{
    // Design
    SetCaption("Form1");
    SetClientSize(266, 132);
    SetPlace(444, 146);
    SetDesignFont("Tahoma", 11);
    Label1 = new TLabel(this, {8, 35, 64, 13}, "Port Number:");
    Label2 = new TLabel(this, {8, 59, 46, 13}, "Message:");
    Label3 = new TLabel(this, {8, 11, 19, 13}, "To: ");
    StatusBar1 = new TStatusBar(this, {0, 113, 266, 19});
    Edit1 = new TEdit(this, {72, 8, 153, 21}, 1);
    Edit2 = new TEdit(this, {72, 32, 153, 21}, 2);
    Edit3 = new TEdit(this, {72, 56, 153, 21}, 3);
    Label3->SetFocusControl(Edit1);
    Label1->SetFocusControl(Edit2);
    Label2->SetFocusControl(Edit3);
    Button1 = new TButton(this, {96, 83, 75, 25}, "Send", 4);
    TcpClient1 = std::make_unique<TTcpClient>();
    TcpClient1->SetBlockMode(bmNonBlocking);
    TcpClient1->SetRemoteHost(COURIER_REMOTE_HOST);
    TcpClient1->SetRemotePort(COURIER_REMOTE_PORT);
    TcpClient1->OnConnect = [this](TObject* Sender) { TcpClient1Connect(Sender); };
    TcpClient1->OnSendDone = [this](TObject* Sender, const TSendDone& Done) { TcpClient1SendResult(Sender, Done); };
    Button1->OnClick = [this](TObject* Sender) { Button1Click(Sender); };
    OnCreate = [this](TObject* Sender) { FormCreate(Sender); };
    OnClose = [this](TObject* Sender, TCloseAction& Action) { FormClose(Sender, Action); };
}

// The client goes before the controls its results are shown in.
TForm1::~TForm1()
{
    TcpClient1.reset();
}

void TForm1::FormCreate(TObject*)
{
    TcpClient1->SetActive(true);
    TcpClient1->Open();
    TcpClient1->Connect();
}

void TForm1::FormClose(TObject*, TCloseAction&)
{
    TcpClient1->SetActive(false);
    TcpClient1->Close();
}

void TForm1::TcpClient1Connect(TObject*)
{
}

void TForm1::Button1Click(TObject*)
{
    TcpClient1->SetRemoteHost(Edit1->Text());
    TcpClient1->SetRemotePort(IntToStr(StrToInt(Edit2->Text())));

    char buffer[256];
    std::string text = Edit3->Text();
    if (text.size() >= sizeof buffer)
        throw Exception("The message is " + IntToStr(static_cast<std::int32_t>(text.size())) + " bytes long; at most " +
                        IntToStr(sizeof buffer - 1) + " bytes can be sent");
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    int length = static_cast<int>(std::strlen(buffer));

    // Until the bytes have reached a connected socket, say so; the result
    // replaces this at once when the connection is already up.
    StatusBar1->SetSimpleText("Sending " + IntToStr(length) + " bytes to " + TcpClient1->RemoteHost() + " port " +
                              TcpClient1->RemotePort() + "...");
    TcpClient1->Connect();
    TcpClient1->SendBuf(buffer, length, 0);
}

void TForm1::TcpClient1SendResult(TObject*, const TSendDone& Done)
{
    // The status line is the latest press's. An earlier press that ends
    // after it must not pass for it: its failure names where it went, and
    // its success leaves the latest press's words standing. A message whose
    // bytes went out but were not all acknowledged may or may not have
    // arrived: that is "not confirmed", never "not sent".
    bool latest = Done.Number == TcpClient1->Sends();
    std::string failure = Done.Unconfirmed ? "Not confirmed" : "Not sent";
    std::string where = Done.Unconfirmed ? " by " : " to ";
    if (Done.Error == 0) {
        if (latest) StatusBar1->SetSimpleText(IntToStr(Done.Count) + " bytes sent!");
    } else if (latest) {
        StatusBar1->SetSimpleText(failure + ": " + ErrorText(Done.Error));
    } else {
        StatusBar1->SetSimpleText(failure + where + Done.Host + " port " + Done.Port + ": " + ErrorText(Done.Error));
    }
}

}  // namespace Sender
