// The display check against real display servers: an X server (Xvfb) and
// a Wayland compositor (sway, headless), each alive or absent, under the
// settings a session can give. The pick must be the first platform of Qt's
// own order that can start, or none.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop.h"
#include "display_check.h"

using namespace testsupport;

namespace {

struct Setting {
    std::string name;
    // Over a cleared session; "X" and "WL" stand for the live displays, "SP"
    // for one end of a socket pair, as a compositor hands it to a client.
    Env env;
    std::string expected;  // the -platform value, empty for none
    // "X" or "WL": that server is stopped while the check runs; it takes
    // connections but never answers...
    std::string stopped = "";
    // ...or, when this is more than 0, only for so long.
    int resumeAfterMs = 0;
};

const Setting kSettings[] = {
    {"nothing", {}, ""},
    {"X only", {{"DISPLAY", "X"}}, "xcb"},
    {"dead X display", {{"DISPLAY", ":9999"}}, ""},
    {"xcb named, dead X", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":9999"}}, ""},
    {"xcb named with an argument", {{"QT_QPA_PLATFORM", "xcb:nograb"}, {"DISPLAY", "X"}}, "xcb:nograb"},
    {"unknown platform", {{"QT_QPA_PLATFORM", "garbage"}, {"DISPLAY", "X"}, {"WAYLAND_DISPLAY", "WL"}}, ""},
    // Platforms that show no window are no display, even with one there.
    {"offscreen", {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", "X"}}, ""},
    {"minimal", {{"QT_QPA_PLATFORM", "minimal"}}, ""},
    {"vnc", {{"QT_QPA_PLATFORM", "vnc"}}, ""},
    {"vkkhrdisplay", {{"QT_QPA_PLATFORM", "vkkhrdisplay"}}, ""},
    {"offscreen before xcb", {{"QT_QPA_PLATFORM", "offscreen;xcb"}, {"DISPLAY", "X"}}, "xcb"},
    // Those that draw on the screen itself count; Qt finds out whether the device is there.
    {"linuxfb", {{"QT_QPA_PLATFORM", "linuxfb"}}, "linuxfb"},
    {"eglfs", {{"QT_QPA_PLATFORM", "eglfs"}}, "eglfs"},
    {"X screen 0 named", {{"DISPLAY", "X.0"}}, "xcb"},
    {"X screen that does not exist", {{"DISPLAY", "X.7"}}, ""},
    {"X answers after a second", {{"DISPLAY", "X"}}, "xcb", "X", 1000},
    {"wayland named, none there", {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "/nonexistent"}}, ""},
    {"wayland named", {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "WL"}}, "wayland"},
    {"wayland-egl named", {{"QT_QPA_PLATFORM", "wayland-egl"}, {"WAYLAND_DISPLAY", "WL"}}, "wayland-egl"},
    {"wayland-egl named, none there",
     {{"QT_QPA_PLATFORM", "wayland-egl"}, {"WAYLAND_DISPLAY", "/nonexistent"}},
     ""},
    {"wayland before xcb, no compositor",
     {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", "X"}, {"WAYLAND_DISPLAY", "/nonexistent"}},
     "xcb"},
    {"Wayland session",
     {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", "X"}, {"WAYLAND_DISPLAY", "WL"}},
     "wayland"},
    {"Wayland session on GNOME",
     {{"XDG_SESSION_TYPE", "wayland"},
      {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"},
      {"DISPLAY", "X"},
      {"WAYLAND_DISPLAY", "WL"}},
     "xcb"},
    {"Wayland session, compositor gone",
     {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", "X"}, {"WAYLAND_DISPLAY", "/nonexistent"}},
     "xcb"},
    {"X session, X gone, a compositor",
     {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":9999"}, {"WAYLAND_DISPLAY", "WL"}},
     "wayland"},
    // The socket is Qt's to take: the check must leave it open and named.
    {"compositor's socket handed over",
     {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_SOCKET", "SP"}, {"XDG_RUNTIME_DIR", "/tmp"}},
     "wayland"},
    // Only a connected socket is one: not a closed descriptor, a word, a
    // pipe or a socket that was never connected.
    {"handed-over socket not open", {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_SOCKET", "99"}}, ""},
    {"handed-over socket not a number", {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_SOCKET", "abc"}}, ""},
    {"handed-over socket a pipe", {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_SOCKET", "PIPE"}}, ""},
    {"handed-over socket not connected",
     {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"WAYLAND_SOCKET", "LONE"}, {"DISPLAY", "X"}},
     "xcb"},
    {"X stopped", {{"DISPLAY", "X"}}, "", "X"},
    {"wayland named, compositor stopped",
     {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "WL"}},
     "",
     "WL"},
    {"Wayland session, compositor stopped",
     {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", "X"}, {"WAYLAND_DISPLAY", "WL"}},
     "xcb",
     "WL"},
};

// gtest names the row in its messages, rather than dumping its bytes.
void PrintTo(const Setting& row, std::ostream* out)
{
    *out << row.name;
}

// Each variable a row sets must be listed here, or its value stays set for later rows in the same
// process. The names no row uses can still come from the session that runs the tests.
const char* const kSessionVariables[] = {
    "DISPLAY",          "WAYLAND_DISPLAY",     "WAYLAND_SOCKET",      "QT_QPA_PLATFORM",
    "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "QT_QPA_PLATFORM_PLUGIN_PATH"};

}  // namespace

class DisplayCheckTest : public ::testing::TestWithParam<Setting> {
public:
    static void SetUpTestSuite()
    {
        x_ = new Desktop;
        wayland_ = new WaylandDesktop;
    }
    static void TearDownTestSuite()
    {
        delete wayland_;
        delete x_;
    }

protected:
    static Desktop* x_;
    static WaylandDesktop* wayland_;
};

Desktop* DisplayCheckTest::x_ = nullptr;
WaylandDesktop* DisplayCheckTest::wayland_ = nullptr;

TEST_P(DisplayCheckTest, PicksTheFirstPlatformThatCanStart)
{
    ASSERT_TRUE(x_->Ready()) << "Xvfb did not start";
    ASSERT_TRUE(wayland_->Ready()) << "sway did not start";
    const Setting& row = GetParam();
    for (const char* name : kSessionVariables)
        ::unsetenv(name);
    int pair[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int pipe[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const int lone = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lone, 0);
    ASSERT_NE(::fcntl(99, F_GETFD), 0) << "descriptor 99 is open";
    for (const auto& [name, value] : row.env) {
        std::string v = value;
        if (v.rfind("X", 0) == 0)
            v = x_->Display() + v.substr(1);  // "X.7": a screen of the live server
        else if (v == "WL")
            v = wayland_->Env().at("WAYLAND_DISPLAY");
        else if (v == "SP")
            v = std::to_string(pair[0]);
        else if (v == "PIPE")
            v = std::to_string(pipe[0]);
        else if (v == "LONE")
            v = std::to_string(lone);
        ::setenv(name.c_str(), v.c_str(), 1);
    }
    const auto signal = [&](int s) {
        if (row.stopped == "X")
            x_->SignalDisplay(s);
        else if (row.stopped == "WL")
            wayland_->Signal(s);
    };
    signal(SIGSTOP);
    std::thread resume;
    if (row.resumeAfterMs > 0)
        resume = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(row.resumeAfterMs));
            signal(SIGCONT);
        });
    const std::string platform = UsableDisplayPlatform();
    if (resume.joinable())
        resume.join();
    signal(SIGCONT);
    EXPECT_EQ(platform, row.expected);
    if (row.env.count("WAYLAND_SOCKET") != 0 && row.env.at("WAYLAND_SOCKET") == "SP") {
        const char* left = std::getenv("WAYLAND_SOCKET");
        EXPECT_EQ(left != nullptr ? std::string(left) : "", std::to_string(pair[0]))
            << "the socket was taken";
        EXPECT_NE(::fcntl(pair[0], F_GETFD), -1) << "the socket was closed";
    }
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(pipe[0]);
    ::close(pipe[1]);
    ::close(lone);
}

INSTANTIATE_TEST_SUITE_P(Settings, DisplayCheckTest, ::testing::ValuesIn(kSettings), [](const auto& info) {
    std::string name;
    // gtest wants unique names of letters, digits and underscores: "xcb named, dead X" becomes
    // "xcb_named__dead_X". Two rows differing only in punctuation would collide.
    for (char c : info.param.name)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});
