/*
 * Each probe opens a real connection and closes it again at once. A platform named in the
 * environment skips the probes; otherwise X11 is tried before Wayland and the first that answers
 * decides. If neither does, the platform stays empty and the problem text gives the reason.
 */
#include "desktop/display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QLibraryInfo>
#include <cstdlib>
#include <cstring>

namespace desktop {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool x11_reachable() {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    // xcb_connect reports failure through an error state on the object it returns, not through
    // null, and even a failed connection has to be disconnected to free it.
    const bool ok = c && xcb_connection_has_error(c) == 0;
    if (c) xcb_disconnect(c);
    return ok;
}

bool wayland_plugin_present() {
    QDir dir(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms");
    return !dir.entryList({"libqwayland*"}, QDir::Files).isEmpty();
}

bool wayland_reachable(const std::string& display) {
    std::string path = display;
    // A relative name is joined to the runtime directory: wayland-0 under /run/user/1000 becomes
    // /run/user/1000/wayland-0.
    if (path.empty() || path[0] != '/') {
        const std::string runtime = env("XDG_RUNTIME_DIR");
        if (runtime.empty()) return false;
        path = runtime + "/" + display;
    }
    sockaddr_un addr{};
    // A path of exactly this size is refused too, since the copy below adds a terminating NUL.
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

DisplayChoice choose_display() {
    const std::string given = env("QT_QPA_PLATFORM");
    if (!given.empty()) return {given, {}};
    const std::string x_display = env("DISPLAY");
    const std::string wayland = env("WAYLAND_DISPLAY");
    if (!x_display.empty() && x11_reachable()) return {"xcb", {}};
    if (!wayland.empty()) {
        // A compositor that answers is no use without the plugin, so this is checked before the
        // socket.
        if (!wayland_plugin_present())
            return {{}, "no Wayland support for the toolkit is installed"};
        if (wayland_reachable(wayland)) return {"wayland", {}};
    }
    if (!x_display.empty()) return {{}, "cannot open the display " + x_display};
    return {{}, "cannot reach the Wayland display " + wayland};
}

}  // namespace desktop
