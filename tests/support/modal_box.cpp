/*
 * Answers modal message boxes from a timer while the code under test is blocked showing them.
 */
#include "modal_box.h"

#include "components/application.h"
#include "components/form.h"

#include <QAbstractButton>
#include <QApplication>
#include <QtTest/QTest>

ModalBoxCatcher::Seen ModalBoxCatcher::Run(const std::function<void()>& action, Qt::Key key)
{
    Seen seen;
    QTimer poll;
    poll.setInterval(5);
    // Fires only while action runs an event loop, as a modal box's exec does.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        seen.shown = true;
        // Read before the key press, which may close the box; a later box overwrites these values.
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        seen.buttonCount = static_cast<int>(box->buttons().size());
        TForm* main = Application ? Application->MainForm() : nullptr;
        seen.mainWindowVisible = main && main->isVisible();
        QTest::keyClick(box, key);
    });
    poll.start();
    action();
    poll.stop();
    return seen;
}
