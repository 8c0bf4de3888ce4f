/*
 * Decides between window and console in two steps. ProbeDisplays collects the environment and the
 * results of real connection attempts, and ChooseDisplay turns these facts into a decision, a
 * platform name or a warning without touching the system. The client libraries are loaded at run
 * time, so a machine without them simply counts as one where that display does not open.
 */
#include "ui/qt/DisplayProbe.h"

#include <dlfcn.h>

#include <QLibraryInfo>
#include <QString>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vlm {

namespace {

// An unset variable and an empty one both come back as an empty string, and the callers treat them
// alike.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// A shared library opened for one probe and closed after it.
class LoadedLibrary {
public:
    // A library that cannot be loaded leaves a null handle; Find then returns null for each
    // symbol, so callers check just the functions.
    explicit LoadedLibrary(const char* name) : handle_(::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedLibrary() {
        if (handle_ != nullptr) ::dlclose(handle_);
    }
    // A copy would close the same handle a second time.
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    template <typename Function>
    Function* Find(const char* symbol) const {
        if (handle_ == nullptr) return nullptr;
        return reinterpret_cast<Function*>(::dlsym(handle_, symbol));
    }

private:
    void* handle_;
};

// libxcb is what Qt's xcb plugin connects with, so its answer is Qt's answer,
// authentication included.
bool XDisplayOpens() {
    LoadedLibrary xcb("libxcb.so.1");
    using Connect = void*(const char*, int*);
    using HasError = int(void*);
    using Disconnect = void(void*);
    auto* connect = xcb.Find<Connect>("xcb_connect");
    auto* hasError = xcb.Find<HasError>("xcb_connection_has_error");
    auto* disconnect = xcb.Find<Disconnect>("xcb_disconnect");
    // All three functions must be there before connecting, since a connection could not be tested
    // or freed without the other two.
    if (connect == nullptr || hasError == nullptr || disconnect == nullptr) return false;
    void* connection = connect(nullptr, nullptr);
    // xcb_connect never returns null: a failed connection is an error object
    // that still has to be freed.
    const bool opens = connection != nullptr && hasError(connection) == 0;
    // The connection is released while the library is still loaded; the LoadedLibrary destructor
    // runs after the return value is set.
    if (connection != nullptr) disconnect(connection);
    return opens;
}

bool WaylandDisplayOpens() {
    LoadedLibrary wayland("libwayland-client.so.0");
    using Connect = void*(const char*);
    using Disconnect = void(void*);
    auto* connect = wayland.Find<Connect>("wl_display_connect");
    auto* disconnect = wayland.Find<Disconnect>("wl_display_disconnect");
    if (connect == nullptr || disconnect == nullptr) return false;
    // A null name makes libwayland read WAYLAND_DISPLAY itself. Unlike xcb it reports failure with
    // null, so there is nothing to free then.
    void* display = connect(nullptr);
    if (display == nullptr) return false;
    disconnect(display);
    return true;
}

bool WaylandPluginInstalled() {
    std::error_code error;
    const std::filesystem::path folder =
        std::filesystem::path(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString()) / "platforms";
    // The error code makes a missing folder an empty range instead of an exception, and the answer
    // is then false. The prefix match accepts the variants of the plugin, whatever follows the
    // prefix.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().filename().string().rfind("libqwayland", 0) == 0) return true;
    return false;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The platform names of QT_QPA_PLATFORM ("wayland;xcb", "xcb:option").
std::vector<std::string> PlatformNames(const std::string& setting) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // Each pass takes the text up to the next semicolon, and the last one sets start past the
    // size, which ends the loop. "wayland;xcb:option" gives "wayland" and "xcb"; empty pieces such
    // as in "xcb;;" are dropped.
    while (start <= setting.size()) {
        std::size_t end = setting.find(';', start);
        if (end == std::string::npos) end = setting.size();
        std::string name = setting.substr(start, end - start);
        name = name.substr(0, name.find(':'));
        if (!name.empty()) names.push_back(name);
        start = end + 1;
    }
    return names;
}

bool PlatformWorks(const std::string& name, const DisplayFacts& facts) {
    if (name == "xcb") return facts.xOpens;
    // The prefix also covers names such as "wayland-egl". A reachable compositor is not enough: Qt
    // needs its plugin to talk to it.
    if (StartsWith(name, "wayland")) return facts.waylandOpens && facts.waylandPlugin;
    return true;  // offscreen, vnc, eglfs and the like need no desktop session
}

// With both variables set the text in brackets reads like "DISPLAY=:0, WAYLAND_DISPLAY=wayland-0";
// the caller makes sure at least one is set.
std::string Unreachable(const DisplayFacts& facts) {
    std::string named;
    if (!facts.display.empty()) named = "DISPLAY=" + facts.display;
    if (!facts.waylandDisplay.empty())
        named += (named.empty() ? "" : ", ") + std::string("WAYLAND_DISPLAY=") + facts.waylandDisplay;
    return "cannot open the display (" + named + "); using the console";
}

}  // namespace

DisplayChoice ChooseDisplay(const DisplayFacts& facts) {
    DisplayChoice choice;
    // An explicit setting overrides the session logic below. One usable name in the list is
    // enough, and platform stays empty because Qt reads the variable itself.
    if (!facts.qpaPlatform.empty()) {
        for (const std::string& name : PlatformNames(facts.qpaPlatform))
            if (PlatformWorks(name, facts)) choice.useWindow = true;
        if (!choice.useWindow)
            choice.warning = "cannot open the display of QT_QPA_PLATFORM=" + facts.qpaPlatform +
                             "; using the console";
        return choice;
    }
    const bool wayland = facts.waylandOpens && facts.waylandPlugin;
    // When both displays work, Wayland is taken just in a Wayland session; otherwise the choice
    // falls through to X.
    if (wayland && (!facts.xOpens || facts.sessionType == "wayland")) {
        // Qt picks xcb outside a Wayland session; name the one that works.
        choice.useWindow = true;
        choice.platform = "wayland";
        return choice;
    }
    if (facts.xOpens) {
        choice.useWindow = true;
        // Qt tries Wayland first in a Wayland session, which here cannot work.
        if (facts.sessionType == "wayland") choice.platform = "xcb";
        return choice;
    }
    // Neither route is usable here. With no display named, as on a plain text login, the console
    // is used without a warning.
    if (!facts.display.empty() || !facts.waylandDisplay.empty()) choice.warning = Unreachable(facts);
    return choice;
}

DisplayFacts ProbeDisplays() {
    DisplayFacts facts;
    facts.display = Environment("DISPLAY");
    facts.waylandDisplay = Environment("WAYLAND_DISPLAY");
    facts.qpaPlatform = Environment("QT_QPA_PLATFORM");
    facts.sessionType = Environment("XDG_SESSION_TYPE");
    // Without a name libwayland would try "wayland-0" and xcb ":0"; Qt would not.
    facts.xOpens = !facts.display.empty() && XDisplayOpens();
    if (!facts.waylandDisplay.empty()) {
        facts.waylandOpens = WaylandDisplayOpens();
        // The plugin folder is searched after a successful connection, so false can also mean that
        // it was not looked at.
        facts.waylandPlugin = facts.waylandOpens && WaylandPluginInstalled();
    }
    return facts;
}

}  // namespace vlm
