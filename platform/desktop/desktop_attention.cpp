#include "desktop/desktop_attention.h"

#include "components/controls.h"
#include "desktop/notification_signals.h"
#include "desktop/window_urgency.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QWindow>
#include <QWidget>

#include <algorithm>
#include <utility>

namespace {

const QString Service = "org.freedesktop.Notifications";
const QString Path = "/org/freedesktop/Notifications";
const QString Interface = "org.freedesktop.Notifications";

// A service that takes longer than this to answer is taken as gone; until
// then it has only the one post of ours (see NotificationPacer).
constexpr int NotifyCallTimeoutMs = 5000;

NotificationPacer::Clock::time_point Now()
{
    return NotificationPacer::Clock::now();
}

}  // namespace

DesktopAttention::DesktopAttention(QWidget* window, NotificationSender sender)
    : window_(window), sender_(std::move(sender))
{
    wake_.setSingleShot(true);
    connect(&wake_, &QTimer::timeout, this, [this] { Carry(pacer_.Woken(Now())); });
    // Told by the application rather than by filtering the window's events,
    // which include those other threads post to it.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focused) {
        if (focused && focused == window_->windowHandle()) Activated();
    });
}

DesktopAttention::~DesktopAttention() = default;

void DesktopAttention::Arrived(const std::string& sender, const std::string& text)
{
    if (window_->isActiveWindow()) return;
    // The urgency request that taskbars show; it lasts until the window is
    // activated, which ends it. Qt sets the EWMH state; many window managers
    // and panels watch only WM_HINTS.
    QApplication::alert(window_, 0);
    SetWindowUrgency(window_, true);
    if (!Bus()) return;
    AskCapabilities();
    Carry(pacer_.Arrived(sender, text, Now()));
}

void DesktopAttention::Showing(std::optional<std::string> sender)
{
    showing_ = std::move(sender);
}

void DesktopAttention::Activated()
{
    SetWindowUrgency(window_, false);
    if (bus_) Carry(pacer_.Activated(showing_, Now()));
}

void DesktopAttention::BringToFront(const QString& token)
{
    // Qt 6.4's Wayland plugin has no call that takes an activation token;
    // it reads this variable (and unsets it) when a window asks to be
    // activated. Elsewhere it is unused.
    if (!token.isEmpty() && QGuiApplication::platformName() == "wayland")
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    if (window_->isMinimized()) window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

void DesktopAttention::Carry(NotificationPacer::Action action)
{
    if (!Bus()) return;  // the pacer is fed only once the bus is there
    for (std::uint32_t id : action.close) {
        QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Interface, "CloseNotification");
        call << id;
        Bus()->asyncCall(call, NotifyCallTimeoutMs);  // nothing to do with the answer
    }
    if (action.post) Post(*action.post);
    if (action.wakeAt) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*action.wakeAt - Now());
        wake_.start(std::max(wait, std::chrono::milliseconds(0)));
    }
}

void DesktopAttention::Post(const NotificationPacer::Post& post)
{
    QString summary = QString::fromLocal8Bit(sender_.summary ? sender_.summary(post.sender) : post.sender);
    // Drawn as the window's fields draw it: no control character goes out raw.
    QString body = ShownText(QString::fromLocal8Bit(post.text));
    if (markup_) body = body.toHtmlEscaped();
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Interface, "Notify");
    QVariantMap hints;
    hints.insert("desktop-entry", QString::fromStdString(sender_.desktopEntry));
    hints.insert("category", QString("im.received"));
    call << QString::fromStdString(sender_.appName) << post.replaces << QString::fromStdString(sender_.appIcon)
         << ShownText(summary) << body << QStringList{"default", "Open"} << hints << qint32(-1);
    // Asynchronous: the answer, or the error of a bus with no such service,
    // comes back through the event loop.
    auto* watcher = new QDBusPendingCallWatcher(Bus()->asyncCall(call, NotifyCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        QDBusPendingReply<std::uint32_t> reply = *finished;
        finished->deleteLater();
        std::uint32_t id = reply.isValid() ? reply.value() : 0;
        if (id != 0 && std::find(given_.begin(), given_.end(), id) == given_.end()) {
            if (given_.size() == GivenKept) given_.pop_front();
            given_.push_back(id);
        }
        Carry(pacer_.Answered(id, Now()));
    });
}

// Asked once, before the first post: whether the server reads markup in a
// body decides whether the body is escaped. Until the answer (or the error
// of a bus with no service) nothing is posted.
void DesktopAttention::AskCapabilities()
{
    if (askedCapabilities_) return;
    askedCapabilities_ = true;
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Interface, "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(Bus()->asyncCall(call, NotifyCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        QDBusPendingReply<QStringList> reply = *finished;
        finished->deleteLater();
        markup_ = reply.isValid() && reply.value().contains("body-markup");
        Carry(pacer_.Ready(Now()));
    });

    // The service's signals: a click on a notification of ours (its default
    // action) brings the window to the front; one the person dismissed or
    // that expired no longer stands.
    signals_ = std::make_unique<NotificationSignals>();
    // The service tells every client of every click; the notification may
    // already be gone from the pacer's places by now. The activation token
    // (servers that send one send it just before the action) is what lets
    // a Wayland compositor give the window the focus.
    auto ours = [this](uint id) { return std::find(given_.begin(), given_.end(), id) != given_.end(); };
    signals_->onActivationToken = [this, ours](uint id, const QString& token) {
        if (ours(id)) token_ = token;
    };
    signals_->onAction = [this, ours](uint id, const QString& action) {
        if (action == "default" && ours(id)) BringToFront(std::exchange(token_, QString()));
    };
    signals_->onClosed = [this](uint id) { Carry(pacer_.Closed(id, Now())); };
    bus_->connect(Service, Path, Interface, "ActionInvoked", signals_.get(), SLOT(ActionInvoked(uint, QString)));
    bus_->connect(Service, Path, Interface, "ActivationToken", signals_.get(), SLOT(ActivationToken(uint, QString)));
    bus_->connect(Service, Path, Interface, "NotificationClosed", signals_.get(), SLOT(NotificationClosed(uint, uint)));
}

QDBusConnection* DesktopAttention::Bus()
{
    // Connected once, on the first message shown behind other windows, so a
    // program that is never behind never touches the bus.
    if (!bus_) bus_ = std::make_unique<QDBusConnection>(QDBusConnection::sessionBus());
    return bus_->isConnected() ? bus_.get() : nullptr;
}
