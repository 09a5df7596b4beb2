/*
 * Raises the descriptor limit, then sets up the application and runs the receiver window inside
 * the startup frame.
 */
#include "components/application.h"
#include "components/startup.h"
#include "desktop/desktop_identity.h"
#include "receiver_window.h"
#include "sockets/tcp_server.h"

int main(int argc, char* argv[])
{
    // Comes before the form is created, because its server uses a descriptor for each socket it
    // holds.
    RaiseDescriptorLimit();
    return RunStartupFrame(argc, argv, [] {
        Application->Initialize();
        SetDesktopIdentity(HARBOR_APP_ID, ":/icon");
        Application->CreateForm(Receiver::Form1);
        Application->Run();
    });
}
