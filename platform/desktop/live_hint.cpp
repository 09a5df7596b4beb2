/*
 * Works out a widget's hint by calling a stored function at each request, so no text is kept that
 * could go stale. SetLiveHint attaches a child object that filters the widget's tooltip events.
 * The same child, found again by the factory, gets the widget an accessible interface whose
 * description comes from that function too.
 */
#include "desktop/live_hint.h"

#include <QAccessibleWidget>
#include <QHelpEvent>
#include <QToolTip>
#include <QWidget>

namespace {

// Rides on the widget as a child: answers its tooltip requests, and marks
// it for the accessibility factory below.
class LiveHint : public QObject {
public:
    // The widget owns this object, so whatever hint refers to must live as long as the widget.
    LiveHint(QWidget* widget, QAccessible::Role role, std::function<std::string()> hint)
        : QObject(widget), role_(role), hint_(std::move(hint))
    {
        widget->installEventFilter(this);
    }

    QAccessible::Role Role() const { return role_; }
    QString Text() const { return QString::fromLocal8Bit(hint_()); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::ToolTip) return false;
        auto* widget = static_cast<QWidget*>(watched);
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), Text(), widget);
        // Handled here, so the widget's own tooltip does not appear as well.
        return true;
    }

private:
    QAccessible::Role role_;
    std::function<std::string()> hint_;
};

// (findChild would take any QObject for a class without its own meta-object.)
LiveHint* HintOf(QObject* object)
{
    if (!object) return nullptr;
    // Direct children only; the first match wins.
    for (QObject* child : object->children())
        if (auto* hint = dynamic_cast<LiveHint*>(child)) return hint;
    return nullptr;
}

class LiveHintAccessible : public QAccessibleWidget {
public:
    LiveHintAccessible(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Description)
            if (LiveHint* hint = HintOf(widget())) return hint->Text();
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface* LiveHintFactory(const QString&, QObject* object)
{
    auto* widget = qobject_cast<QWidget*>(object);
    // A non-widget casts to null, which HintOf answers with null, leaving the object to other
    // factories.
    LiveHint* hint = HintOf(widget);
    return hint ? new LiveHintAccessible(widget, hint->Role()) : nullptr;
}

}  // namespace

void SetLiveHint(QWidget* widget, QAccessible::Role role, std::function<std::string()> hint)
{
    // A static's initialiser runs once, so later calls add no second factory.
    static const bool factoryInstalled = (QAccessible::installFactory(LiveHintFactory), true);
    (void)factoryInstalled;
    new LiveHint(widget, role, std::move(hint));
}
