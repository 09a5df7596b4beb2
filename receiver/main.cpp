#include "application.h"
#include "receiver_window.h"
#include "startup.h"

int main(int argc, char* argv[])
{
    return RunStartupFrame(argc, argv, [] {
        Application->Initialize();
        Application->CreateForm(Receiver::Form1);
        Application->Run();
    });
}
