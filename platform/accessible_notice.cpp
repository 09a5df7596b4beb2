/*
 * Announces short notices to assistive technology by hiding and re-showing a zero-sized child
 * widget. Tell stores the texts and asks the pacer; Carry acts on its answer by presenting,
 * starting the timer, or both, and the timer leads back into Carry. Only one title and text are
 * kept, so a delayed notice carries the latest.
 */
#include "accessible_notice.h"

#include <QAccessible>
#include <QAccessibleWidget>

#include <algorithm>

namespace {

QAccessibleInterface* NoticeFactory(const QString&, QObject* object)
{
    // Null for any other object lets Qt go on to the next factory.
    auto* notice = dynamic_cast<AccessibleNotice*>(object);
    return notice ? new QAccessibleWidget(notice, QAccessible::Notification) : nullptr;
}

}  // namespace

AccessibleNotice::AccessibleNotice(QWidget* window) : QWidget(window)
{
    static const bool factoryInstalled = (QAccessible::installFactory(NoticeFactory), true);
    (void)factoryInstalled;
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(0, 0, 0, 0);
    hide();
    wake_.setSingleShot(true);
    connect(&wake_, &QTimer::timeout, this, [this] { Carry(pacer_.Woken(NotificationPacer::Clock::now())); });
}

void AccessibleNotice::Tell(const std::string& title, const std::string& text)
{
    if (!window()->isActiveWindow()) return;
    title_ = QString::fromLocal8Bit(title);
    text_ = QString::fromLocal8Bit(text);
    Carry(pacer_.Arrived(NotificationPacer::Clock::now()));
}

void AccessibleNotice::Carry(NotificationPacer::Action action)
{
    if (action.post) {
        if (window()->isActiveWindow()) Present();
        // Telling is done at once; nothing is left to answer.
        action = pacer_.Answered(NotificationPacer::Clock::now());
    }
    if (action.wakeAt) {
        // Rounding down would ask for a wake before the pacer's moment: 0.4 ms left becomes 1 ms,
        // not 0.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*action.wakeAt - NotificationPacer::Clock::now());
        wake_.start(std::max(wait, std::chrono::milliseconds(0)));
    }
}

void AccessibleNotice::Present()
{
    // show() does nothing on a visible widget, so a repeat notice must be hidden first to appear
    // anew.
    hide();
    setAccessibleName(title_);
    setAccessibleDescription(text_);
    // Shown: assistive technology hears of it as a notification that appears.
    show();
}
