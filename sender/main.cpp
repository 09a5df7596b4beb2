/*
 * Starts the sender: inside RunStartupFrame it initialises the application, sets the desktop
 * identity, creates Form1 and runs.
 */
#include "components/application.h"
#include "components/startup.h"
#include "desktop/desktop_identity.h"
#include "sender_window.h"

int main(int argc, char* argv[])
{
    return RunStartupFrame(argc, argv, [] {
        Application->Initialize();
        SetDesktopIdentity(COURIER_APP_ID, ":/icon");
        Application->CreateForm(Sender::Form1);
        Application->Run();
    });
}
