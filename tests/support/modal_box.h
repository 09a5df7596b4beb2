#pragma once

#include <QMessageBox>
#include <QString>
#include <QTimer>

#include <functional>

// Watches for a modal message box while a test runs code that may show one,
// records what it showed and closes it, so no test waits on a person.
class ModalBoxCatcher {
public:
    struct Seen {
        bool shown = false;
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        int buttonCount = 0;
        bool mainWindowVisible = false;
    };

    // Runs action; any box that appears meanwhile is recorded and closed by
    // pressing key (Enter by default).
    Seen Run(const std::function<void()>& action, Qt::Key key = Qt::Key_Return);
};
