// Asks an X11 window to close the way a window manager does: a WM_PROTOCOLS
// client message carrying WM_DELETE_WINDOW (ICCCM 4.2.8.1).
// Usage: x_close_window WINDOW_ID   (decimal, as printed by xdotool)
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Lets each return in main close the connection, including the return after a failed connect:
// xcb_connect gives back an object to be disconnected even then.
struct ConnectionCloser {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// The atom is created if the server does not have it yet, so XCB_ATOM_NONE here means that the
// request failed. The reply is malloc'ed memory, hence free as its deleter.
xcb_atom_t intern_atom(xcb_connection_t* c, const char* name)
{
    auto cookie = xcb_intern_atom(c, /*only_if_exists=*/0, static_cast<uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                         &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Takes the whole text or nothing: "12ab" and "0x1f" leave characters unread, "" has no digits,
// and 0 and 4294967296 are out of range. On failure, out is left as it was.
bool parse_window_id(const char* text, xcb_window_t& out)
{
    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value == 0 || value > UINT32_MAX) return false;
    out = static_cast<xcb_window_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    xcb_window_t window = 0;
    if (argc != 2 || !parse_window_id(argv[1], window)) {
        std::fprintf(stderr, "usage: %s WINDOW_ID (decimal)\n", argv[0]);
        return 2;
    }

    Connection conn(xcb_connect(nullptr, nullptr));
    // A failed connect shows in the connection's error state, not as a null pointer.
    if (xcb_connection_has_error(conn.get())) {
        std::fprintf(stderr, "x_close_window: cannot connect to the X display\n");
        return 1;
    }

    // Make sure the window exists before talking to it, so a wrong id is
    // reported here instead of being silently ignored by the server.
    xcb_generic_error_t* error = nullptr;
    // Just the error matters; the reply is freed unread, and free accepts the null that comes with
    // an error.
    std::free(xcb_get_window_attributes_reply(conn.get(), xcb_get_window_attributes(conn.get(), window), &error));
    if (error) {
        std::fprintf(stderr, "x_close_window: no window %s (X error %d)\n", argv[1], error->error_code);
        std::free(error);
        return 1;
    }

    const xcb_atom_t wm_protocols = intern_atom(conn.get(), "WM_PROTOCOLS");
    const xcb_atom_t wm_delete_window = intern_atom(conn.get(), "WM_DELETE_WINDOW");
    if (wm_protocols == XCB_ATOM_NONE || wm_delete_window == XCB_ATOM_NONE) {
        std::fprintf(stderr, "x_close_window: cannot intern the ICCCM atoms\n");
        return 1;
    }

    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = wm_protocols;
    event.data.data32[0] = wm_delete_window;
    event.data.data32[1] = XCB_CURRENT_TIME;

    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    auto cookie = xcb_send_event_checked(conn.get(), /*propagate=*/0, window, XCB_EVENT_MASK_NO_EVENT,
                                         reinterpret_cast<const char*>(&event));
    // Waits for the server's verdict, so the request has been processed before the connection
    // closes. Success means that the event was accepted, not that the window has closed.
    if (xcb_generic_error_t* send_error = xcb_request_check(conn.get(), cookie)) {
        std::fprintf(stderr, "x_close_window: sending the close request failed (X error %d)\n", send_error->error_code);
        std::free(send_error);
        return 1;
    }
    return 0;
}
