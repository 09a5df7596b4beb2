// The bare window of bench_bare_window, as a TForm, with the parts of
// harbor's and courier's start-up added by name, to find what each one costs
// in start-up time and peak memory (bench_suite runs it under
// libbench_show_probe.so; see startup_breakdown.cpp).
// Usage: bench_startup_parts [PART...]
//   text           one QLabel in the default font: what any text costs
//   font           registers the design font (RegisterDesignFonts)
//   accessibility  installs the form accessibility factory
//   design-font    the window in the design font (Tahoma, 11 px)
//   labels         harbor's three captions, sized to their text as TLabel does
//   status-bar     harbor's status line with its size grip
//   edits          harbor's three fields, tab order and focus
//   buddies        each caption names its field (needs labels and edits)
//   button         courier's Send button
//   server         a TTcpServer listening on 127.0.0.1, a port the system
//                  picks (its dispatch thread), opened before the window shows
//   client         courier's TTcpClient, opened and connecting before the
//                  window shows, to a listening socket of this process on
//                  127.0.0.1 that never accepts (as courier meets a harbor
//                  whose workers are busy)
//   app-font       the design font is the application font too (not what the
//                  programs do: it spares the first layout every QLineEdit
//                  makes in the default font; measured as an alternative)
// Parts are added in the order the programs take them, whatever the order on
// the command line. An unknown name ends the program with status 2.
#include "components/application.h"
#include "components/controls.h"
#include "components/form.h"
#include "sockets/file_descriptor.h"
#include "sockets/tcp_client.h"
#include "sockets/tcp_server.h"

#include <QApplication>
#include <QLabel>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

namespace {

const std::set<std::string> kParts = {"text",  "font",    "accessibility", "design-font", "labels", "status-bar",
                                      "edits", "buddies", "button",        "server",      "client", "app-font"};
std::set<std::string> parts;

bool With(const char* part)
{
    return parts.count(part) != 0;
}

class PartsForm : public TForm {
public:
    PartsForm()
    {
        SetCaption("Bare");
        SetClientSize(265, 100);
        if (With("design-font")) SetDesignFont("Tahoma", 11);
        if (With("app-font")) QGuiApplication::setFont(font());
        if (With("text")) new QLabel("Port Number:", this);
        TLabel* labels[3] = {};
        if (With("labels")) {
            labels[0] = new TLabel(this, {8, 8, 64, 13}, "Port Number:");
            labels[1] = new TLabel(this, {8, 32, 46, 13}, "Message:");
            labels[2] = new TLabel(this, {8, 56, 31, 13}, "From: ");
        }
        if (With("status-bar")) new TStatusBar(this, {0, 81, 265, 19});
        TEdit* edits[3] = {};
        if (With("edits")) {
            edits[0] = new TEdit(this, {72, 8, 153, 21}, 1);
            edits[1] = new TEdit(this, {72, 32, 153, 21}, 2);
            edits[2] = new TEdit(this, {72, 56, 153, 21}, 3);
        }
        if (With("buddies") && labels[0] && edits[0])
            for (int i = 0; i < 3; ++i) labels[i]->SetFocusControl(edits[i]);
        if (With("button")) new TButton(this, {96, 83, 75, 25}, "Send", 4);
        if (With("server")) {
            server_ = std::make_unique<TTcpServer>();
            server_->SetLocalHost("127.0.0.1");
            server_->SetLocalPort("0");
        }
        if (With("client")) {
            client_ = std::make_unique<TTcpClient>();
            client_->SetBlockMode(bmNonBlocking);
            client_->SetRemoteHost("127.0.0.1");
            client_->SetRemotePort(std::to_string(ListenOnLoopback(peer_)));
        }
    }

    // As the programs' FormCreate, before the window shows.
    void Open()
    {
        if (server_) server_->Open();
        if (client_) {
            client_->Open();
            client_->Connect();
        }
    }

private:
    // Binds socket to a free loopback port and listens; returns the port.
    static int ListenOnLoopback(FileDescriptor& socket)
    {
        socket = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), size) < 0 || ::listen(socket.Get(), 1) < 0 ||
            ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &size) < 0) {
            std::perror("bench_startup_parts: loopback peer");
            std::exit(1);
        }
        return ntohs(address.sin_port);
    }

    FileDescriptor peer_;  // before the client, which connects to it
    std::unique_ptr<TTcpServer> server_;
    std::unique_ptr<TTcpClient> client_;
};

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (!kParts.count(argv[i])) {
            std::fprintf(stderr, "bench_startup_parts: unknown part %s\n", argv[i]);
            return 2;
        }
        parts.insert(argv[i]);
    }

    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    if (With("font")) RegisterDesignFonts();
    if (With("accessibility")) InstallFormAccessibility();
    int status = 0;
    {
        PartsForm window;
        window.Loaded();
        window.Open();
        window.show();
        status = QApplication::exec();
    }
    if (With("accessibility")) RemoveFormAccessibility();
    return status;
}
