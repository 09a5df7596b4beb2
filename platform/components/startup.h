#pragma once

#include <functional>

// The start-up frame a program on this library runs: brings up the windowing
// system and the application object, runs the program's entry (Initialize,
// CreateForm, Run), shows in the error box whatever escapes it, and tears
// everything down again, windows first. Programs take nothing from the
// command line.
// Returns the process's exit code, which is always 0.
int RunStartupFrame(int argc, char* argv[], const std::function<void()>& entry);
