// Test entry point for tests that need the windowing system: a QApplication
// (offscreen unless the environment says otherwise) and the application object.
#include "components/application.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

// Read by the sanitizer runtimes as the process starts (settings from
// tests/CMakeLists.txt); the environment's *_OPTIONS take precedence.
extern "C" const char* __asan_default_options()
{
    return ASAN_SETTINGS;
}
extern "C" const char* __lsan_default_options()
{
    return LSAN_SETTINGS;
}
extern "C" const char* __ubsan_default_options()
{
    return UBSAN_SETTINGS;
}
extern "C" const char* __tsan_default_options()
{
    return TSAN_SETTINGS;
}

int main(int argc, char** argv)
{
    // Set before any thread starts, so setenv races with no reader.
    // NOLINTBEGIN(concurrency-mt-unsafe)
    // Test discovery runs this binary without the test's environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Test windows are never in front; no message a test sends may become a
    // notification on the desktop of whoever runs the tests.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/no-session-bus", 1);
    // NOLINTEND(concurrency-mt-unsafe)
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery after each build) needs no
    // windowing system, and starting one there only adds Qt's start-up
    // warnings to the build's output.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    QApplication windowing(argc, argv);
    TApplication application(ApplicationTitle(argv[0]));
    return RUN_ALL_TESTS();
}
