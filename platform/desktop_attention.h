#pragma once

#include "notification_pacer.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>

class QDBusConnection;
class QWidget;

// Who posts the desktop's notifications: the names the notification server
// shows and looks up.
struct NotificationSender {
    std::string appName;       // the program's name, as the server shows it
    std::string appIcon;       // an icon name from the icon theme
    std::string desktopEntry;  // the desktop entry's name, without ".desktop"
};

// Lets the user of a window that is not in front know that something
// arrived in it: the taskbar's attention request (urgency), and a desktop
// notification through the freedesktop notification service on the session
// bus, paced by a NotificationPacer and each replacing the one before.
// Nothing here waits: bus calls are asynchronous, and with no bus or no
// notification service there is simply no notification. UI thread only.
class DesktopAttention : public QObject {
public:
    DesktopAttention(QWidget* window, NotificationSender sender);
    ~DesktopAttention() override;
    DesktopAttention(const DesktopAttention&) = delete;
    DesktopAttention& operator=(const DesktopAttention&) = delete;

    // Something worth the user's attention has just been shown in the window.
    // Summary and body are plain text in the system's encoding; the body is
    // escaped, since notification servers may read it as markup.
    void Shown(const std::string& summary, const std::string& body);

    // The id the service gave the notification posted last (0: none yet).
    std::uint32_t LastNotificationId() const { return lastId_; }

private:
    void Carry(NotificationPacer::Action action);
    void Post();
    QDBusConnection* Bus();

    QWidget* window_;
    NotificationSender sender_;
    NotificationPacer pacer_;
    QTimer wake_;
    // The newest message not yet posted.
    QString summary_;
    QString body_;
    std::uint32_t lastId_ = 0;
    std::unique_ptr<QDBusConnection> bus_;  // connected on first use
};
