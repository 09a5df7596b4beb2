// Test entry point for tests that need the windowing system: a QApplication
// (offscreen unless the environment says otherwise) and the application object.
#include "application.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

int main(int argc, char** argv)
{
    // Test discovery runs this binary without the test's environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication windowing(argc, argv);
    TApplication application(ApplicationTitle(argv[0]));
    return RUN_ALL_TESTS();
}
