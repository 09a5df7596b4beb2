#pragma once

#include "components/controls.h"
#include "components/form.h"
#include "sockets/tcp_client.h"

#include <memory>

namespace Sender {

// courier's window: sends the typed message to the typed host and port on
// each press of "Send" and says in its status line how it went.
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
    TButton* Button1;
    std::unique_ptr<TTcpClient> TcpClient1;

    void FormCreate(TObject* Sender);
    void FormClose(TObject* Sender, TCloseAction& Action);
    void TcpClient1Connect(TObject* Sender);
    void Button1Click(TObject* Sender);
    // How a press's bytes fared, once the receiver has taken them or it is
    // clear that it cannot; presses can end in another order than made.
    void TcpClient1SendResult(TObject* Sender, const TSendDone& Done);
};

extern TForm1* Form1;

}  // namespace Sender
