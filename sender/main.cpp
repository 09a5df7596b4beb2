#include "application.h"
#include "desktop_identity.h"
#include "sender_window.h"
#include "startup.h"

int main(int argc, char* argv[])
{
    return RunStartupFrame(argc, argv, [] {
        Application->Initialize();
        SetDesktopIdentity(COURIER_APP_ID, ":/icon");
        Application->CreateForm(Sender::Form1);
        Application->Run();
    });
}
