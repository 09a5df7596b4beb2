#include "application.h"
#include "sender_window.h"
#include "startup.h"

int main(int argc, char* argv[])
{
    return RunStartupFrame(argc, argv, [] {
        Application->Initialize();
        Application->CreateForm(Sender::Form1);
        Application->Run();
    });
}
