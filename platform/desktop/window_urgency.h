#pragma once

class QWidget;

// Sets or clears the urgency flag of the window's WM_HINTS, which many X11
// window managers and panels watch instead of the EWMH attention state.
// Does nothing on other platforms.
void SetWindowUrgency(QWidget* window, bool urgent);
