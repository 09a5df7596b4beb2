// The smallest Qt Widgets program with one window of the Receiver's size:
// the yardstick for harbor's start-up time and memory.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Bare");
    window.resize(265, 100);
    window.show();
    return QApplication::exec();
}
