#include "desktop/window_urgency.h"

#include <QGuiApplication>
#include <qguiapplication_platform.h>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// WM_HINTS as ICCCM lays it out: flags, then eight fields; bit 8 of the
// flags is the urgency hint (XUrgencyHint).
constexpr std::size_t HintFields = 9;
constexpr std::uint32_t UrgencyHint = 1U << 8;

}  // namespace

void SetWindowUrgency(QWidget* window, bool urgent)
{
    // Only Qt's xcb plugin has windows of its own connection; the offscreen
    // plugin answers for X11 too, without one.
    if (QGuiApplication::platformName() != "xcb" || !window->windowHandle()) return;
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return;
    auto id = static_cast<xcb_window_t>(window->winId());

    // Qt writes the other fields; keep them as they are.
    std::array<std::uint32_t, HintFields> hints{};
    xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0,
                                                        HintFields);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(xcb_get_property_reply(connection, cookie,
                                                                                                 nullptr),
                                                                          &std::free);
    if (reply && reply->format == 32) {
        auto length = std::min<std::size_t>(xcb_get_property_value_length(reply.get()) / 4, HintFields);
        std::memcpy(hints.data(), xcb_get_property_value(reply.get()), length * 4);
    }
    std::uint32_t flags = urgent ? (hints[0] | UrgencyHint) : (hints[0] & ~UrgencyHint);
    if (reply && flags == hints[0]) return;
    hints[0] = flags;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, HintFields,
                        hints.data());
    xcb_flush(connection);
}
