#pragma once

#include <QAccessible>

#include <functional>
#include <string>

class QWidget;

// Gives a widget a hint that is worked out each time someone asks for it,
// so it tells how things are at that moment without anything polling: the
// tooltip when the mouse rests on the widget, and the accessible
// description a screen reader reads after the name. The hint is text in
// the system's encoding; an empty one shows no tooltip. role is the
// widget's accessible role. Call before assistive technology first looks
// at the widget; UI thread only.
void SetLiveHint(QWidget* widget, QAccessible::Role role, std::function<std::string()> hint);
