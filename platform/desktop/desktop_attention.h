#pragma once

#include "decisions/notification_pacer.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QDBusConnection;
class QWidget;
class NotificationSignals;

// Who posts the desktop's notifications: the names the notification server
// shows and looks up, and the summary it shows for a sender.
struct NotificationSender {
    std::string appName;       // the program's name, as the server shows it
    std::string appIcon;       // an icon name from the icon theme
    std::string desktopEntry;  // the desktop entry's name, without ".desktop"
    std::function<std::string(const std::string& sender)> summary;
};

// Lets the user of a window that is not in front know that something
// arrived in it: the attention request (on X11 both the EWMH state and the
// WM_HINTS urgency flag, ended when the window is activated), and a desktop
// notification per sender through the freedesktop notification service on
// the session bus, paced by a NotificationPacer. A notification's default
// action brings the window to the front; activating the window withdraws
// the notification of the message it shows.
// Nothing here waits: bus calls are asynchronous, and with no bus or no
// notification service there is simply no notification. UI thread only.
class DesktopAttention : public QObject {
public:
    DesktopAttention(QWidget* window, NotificationSender sender);
    ~DesktopAttention() override;
    DesktopAttention(const DesktopAttention&) = delete;
    DesktopAttention& operator=(const DesktopAttention&) = delete;

    // A message from sender has just come to the window; it is worth a
    // notification unless the window is active. The text is plain text in
    // the system's encoding; it is shown with its control characters as
    // symbols, and escaped where the server reads markup.
    void Arrived(const std::string& sender, const std::string& text);
    // The window now shows the newest message of sender (none: no message).
    void Showing(std::optional<std::string> sender);

private:
    void Carry(NotificationPacer::Action action);
    void Post(const NotificationPacer::Post& post);
    void AskCapabilities();
    void Activated();
    void BringToFront(const QString& token);
    QDBusConnection* Bus();

    QWidget* window_;
    NotificationSender sender_;
    NotificationPacer pacer_;
    QTimer wake_;
    std::optional<std::string> showing_;
    bool askedCapabilities_ = false;
    bool markup_ = false;                   // the server reads markup in bodies
    std::unique_ptr<QDBusConnection> bus_;  // connected on first use
    std::unique_ptr<NotificationSignals> signals_;
    // The ids the service gave our notifications lately, newest last: a
    // click may come after the pacer has let its notification go.
    static constexpr std::size_t GivenKept = 32;
    std::deque<std::uint32_t> given_;
    QString token_;  // the activation token sent with the latest click
};
