#pragma once

// Small helpers for tests that talk to a server over loopback.

#include "sockets/file_descriptor.h"

#include <chrono>
#include <functional>
#include <string>

using namespace std::chrono_literals;

// How long a test waits for something that should happen at once. A wait
// ends as soon as its condition holds, so the bound costs a passing test
// nothing; it is generous so that a loaded 2-core machine running the
// ThreadSanitizer build still makes it.
constexpr std::chrono::milliseconds Patience = 30s;

// A connected TCP socket to 127.0.0.1:port (blocking); fails the test if the
// connection cannot be made.
FileDescriptor ConnectLoopback(int port);

// Tries to connect to 127.0.0.1:port and returns connect's errno (0 when the
// connection was made).
int ConnectError(int port);

// The local port of a connected socket.
int LocalPort(const FileDescriptor& socket);

void SendAll(const FileDescriptor& socket, const std::string& bytes);

// Closes with an RST instead of a FIN.
void ResetConnection(FileDescriptor& socket);

// Waits until the peer closes (recv returns 0 or fails), at most timeout.
bool WaitForPeerClose(const FileDescriptor& socket, std::chrono::milliseconds timeout);

// Polls condition until it holds or timeout passes; with a QApplication,
// processes events meanwhile. Returns the condition's last value.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = Patience);
