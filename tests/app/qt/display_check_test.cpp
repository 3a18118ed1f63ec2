// The display check against real display servers: an X server (Xvfb) and
// a Wayland compositor (sway, headless), each alive or absent, under the
// settings a session can give. The pick must be the first platform of Qt's
// own order that can start, or none.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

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
    // connections but never answers.
    std::string stopped = "";
};

const Setting kSettings[] = {
    {"nothing", {}, ""},
    {"X only", {{"DISPLAY", "X"}}, "xcb"},
    {"dead X display", {{"DISPLAY", ":9999"}}, ""},
    {"xcb named, dead X", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":9999"}}, ""},
    {"xcb named with an argument", {{"QT_QPA_PLATFORM", "xcb:nograb"}, {"DISPLAY", "X"}}, "xcb:nograb"},
    {"unknown platform", {{"QT_QPA_PLATFORM", "garbage"}, {"DISPLAY", "X"}, {"WAYLAND_DISPLAY", "WL"}}, ""},
    {"no display needed", {{"QT_QPA_PLATFORM", "offscreen"}}, "offscreen"},
    {"wayland named, none there", {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "/nonexistent"}}, ""},
    {"wayland named", {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "WL"}}, "wayland"},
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
    {"X stopped", {{"DISPLAY", "X"}}, "", "X"},
    {"wayland named, compositor stopped", {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "WL"}}, "", "WL"},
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
    for (const auto& [name, value] : row.env) {
        std::string v = value;
        if (v == "X")
            v = x_->Display();
        else if (v == "WL")
            v = wayland_->Env().at("WAYLAND_DISPLAY");
        else if (v == "SP")
            v = std::to_string(pair[0]);
        ::setenv(name.c_str(), v.c_str(), 1);
    }
    const auto signal = [&](int s) {
        if (row.stopped == "X")
            x_->SignalDisplay(s);
        else if (row.stopped == "WL")
            wayland_->Signal(s);
    };
    signal(SIGSTOP);
    const std::string platform = UsableDisplayPlatform();
    signal(SIGCONT);
    EXPECT_EQ(platform, row.expected);
    if (row.env.count("WAYLAND_SOCKET") != 0) {
        const char* left = std::getenv("WAYLAND_SOCKET");
        EXPECT_EQ(left != nullptr ? std::string(left) : "", std::to_string(pair[0])) << "the socket was taken";
        EXPECT_NE(::fcntl(pair[0], F_GETFD), -1) << "the socket was closed";
    }
    ::close(pair[0]);
    ::close(pair[1]);
}

INSTANTIATE_TEST_SUITE_P(Settings, DisplayCheckTest, ::testing::ValuesIn(kSettings), [](const auto& info) {
    std::string name;
    for (char c : info.param.name)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});
