#include "desktop_attention.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QWindow>
#include <QWidget>

namespace {

// A service that takes longer than this to answer is taken as gone; until
// then it has only the one post of ours (see NotificationPacer).
constexpr int NotifyCallTimeoutMs = 5000;

}  // namespace

DesktopAttention::DesktopAttention(QWidget* window, NotificationSender sender)
    : window_(window), sender_(std::move(sender))
{
    wake_.setSingleShot(true);
    connect(&wake_, &QTimer::timeout, this, [this] { Carry(pacer_.Woken(NotificationPacer::Clock::now())); });
    // Told by the application rather than by filtering the window's events,
    // which include those other threads post to it.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focused) {
        if (focused && focused == window_->windowHandle()) {
            pacer_.Activated();  // the user has the window in front
            wake_.stop();
        }
    });
}

DesktopAttention::~DesktopAttention() = default;

void DesktopAttention::Shown(const std::string& summary, const std::string& body)
{
    if (window_->isActiveWindow()) return;
    // The urgency request that taskbars show; it lasts until the window is
    // activated, which ends it.
    QApplication::alert(window_, 0);
    if (!Bus()) return;
    summary_ = QString::fromLocal8Bit(summary);
    body_ = QString::fromLocal8Bit(body).toHtmlEscaped();
    Carry(pacer_.Arrived(NotificationPacer::Clock::now()));
}

void DesktopAttention::Carry(NotificationPacer::Action action)
{
    if (action.post) Post();
    if (action.wakeAt) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*action.wakeAt - NotificationPacer::Clock::now());
        wake_.start(std::max(wait, std::chrono::milliseconds(0)));
    }
}

void DesktopAttention::Post()
{
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                       "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "Notify");
    QVariantMap hints;
    hints.insert("desktop-entry", QString::fromStdString(sender_.desktopEntry));
    call << QString::fromStdString(sender_.appName) << lastId_ << QString::fromStdString(sender_.appIcon) << summary_
         << body_ << QStringList() << hints << qint32(-1);
    // Asynchronous: the answer, or the error of a bus with no such service,
    // comes back through the event loop.
    auto* watcher = new QDBusPendingCallWatcher(Bus()->asyncCall(call, NotifyCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        QDBusPendingReply<std::uint32_t> reply = *finished;
        if (reply.isValid()) lastId_ = reply.value();
        finished->deleteLater();
        Carry(pacer_.Answered(NotificationPacer::Clock::now()));
    });
}

QDBusConnection* DesktopAttention::Bus()
{
    // Connected once, on the first message shown behind other windows, so a
    // program that is never behind never touches the bus.
    if (!bus_) bus_ = std::make_unique<QDBusConnection>(QDBusConnection::sessionBus());
    return bus_->isConnected() ? bus_.get() : nullptr;
}
