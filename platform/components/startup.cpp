/*
 * Builds the QApplication before the application object, so that it is destroyed after it, and
 * passes Qt only the program path, no further arguments.
 */
#include "components/startup.h"

#include "components/application.h"

#include <QApplication>

int RunStartupFrame(int argc, char* argv[], const std::function<void()>& entry)
{
    char* programPath = argc > 0 ? argv[0] : nullptr;
    int qtArgc = programPath ? 1 : 0;
    char* qtArgv[] = {programPath, nullptr};
    QApplication windowing(qtArgc, qtArgv);
    TApplication application(ApplicationTitle(programPath ? programPath : ""));
    application.Dispatch(entry);
    return 0;
}
