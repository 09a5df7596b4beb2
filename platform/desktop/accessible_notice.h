#pragma once

#include "decisions/notification_pacer.h"

#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <string>

// Tells a screen reader what has just arrived in a window that is in front,
// without moving the focus or changing anything the window shows.
//
// Screen readers speak changes of the focused object, and the focus is on
// whichever field the user left it in. So the window carries this extra
// child of no size, which takes no focus and draws nothing: to assistive
// technology it is a notification, named by a title and described by a
// text, and each time it tells something it is shown anew. A notification
// that turns up is what screen readers such as Orca speak at once ("Message
// from 10.0.0.5, hello") and keep in their list of notifications.
//
// A burst is paced as desktop notifications are (NotificationPacer): the
// first at once, then at most one a second, each with the newest. Only while
// the window is in front; a window behind others has the desktop's
// notifications. Qt passes the showing on only while assistive technology
// listens; without one, telling costs the showing of a widget of no size.
// UI thread only.
class AccessibleNotice : public QWidget {
public:
    explicit AccessibleNotice(QWidget* window);

    // Title and text in the system's encoding, spoken as plain text.
    void Tell(const std::string& title, const std::string& text);

private:
    void Carry(NotificationPacer::Action action);
    void Present(const NotificationPacer::Post& post);

    // One place: whoever told last is told next, at the pacer's pace.
    NotificationPacer pacer_{1};
    QTimer wake_;
    // Stands in for a notification service's ids, which the pacer keeps apart.
    std::uint32_t lastId_ = 0;
};
