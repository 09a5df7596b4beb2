/*
 * Turns each message into a fresh showing of an invisible widget, which Qt reports as an
 * accessible notification. Tell feeds the pacer, the timer wakes it, and both pass the resulting
 * action to Carry, which presents posts and sets the timer again.
 */
#include "desktop/accessible_notice.h"

#include <QAccessible>
#include <QAccessibleWidget>

#include <algorithm>

namespace {

QAccessibleInterface* NoticeFactory(const QString&, QObject* object)
{
    auto* notice = dynamic_cast<AccessibleNotice*>(object);
    // Null for other objects lets Qt try its remaining factories.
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
    // There is no service to wait for, so the pacer is ready from the start.
    Carry(pacer_.Ready(NotificationPacer::Clock::now()));
}

void AccessibleNotice::Tell(const std::string& title, const std::string& text)
{
    if (!window()->isActiveWindow()) return;
    Carry(pacer_.Arrived(title, text, NotificationPacer::Clock::now()));
}

void AccessibleNotice::Carry(NotificationPacer::Action action)
{
    while (action.post) {
        if (window()->isActiveWindow()) Present(*action.post);
        // Telling is done at once; answered as a service answers an update
        // (the same id) or a new notification (a new one).
        std::uint32_t id = action.post->replaces ? action.post->replaces : ++lastId_;
        // The answer may bring a further post, hence the loop. A post with replaces 0 gets id 1 at
        // first; one replacing 1 keeps 1.
        action = pacer_.Answered(id, NotificationPacer::Clock::now());
    }
    if (action.wakeAt) {
        // Rounded up, 0.4 ms left becomes 1 ms; a moment already past becomes 0.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*action.wakeAt - NotificationPacer::Clock::now());
        wake_.start(std::max(wait, std::chrono::milliseconds(0)));
    }
}

void AccessibleNotice::Present(const NotificationPacer::Post& post)
{
    // show() does nothing on a visible widget, so it is hidden first.
    hide();
    setAccessibleName(QString::fromLocal8Bit(post.sender));
    setAccessibleDescription(QString::fromLocal8Bit(post.text));
    // Shown: assistive technology hears of it as a notification that appears.
    show();
}
