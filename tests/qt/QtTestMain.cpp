// The Qt front end's tests: one QApplication for all of them, on the
// offscreen platform unless another one is asked for.

#include <QApplication>
#include <gmock/gmock.h>

#include "QtTestSupport.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    vlm::test::InstallQtMessageCollector();
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
