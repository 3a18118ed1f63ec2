#pragma once
// A fresh Wine prefix for a test program of the Windows build, in a folder
// of the test's: where Wine is, the environment that points Wine at the
// prefix, its first start, and its server. Everything here is called from
// the test's main thread and works on the test's own environment, so that
// every Wine command the test starts afterwards uses the prefix.
//
//   testsupport::UseWinePrefix(scratch);          // before the desktop
//   ... start the desktop, set DISPLAY ...
//   ASSERT_EQ(testsupport::BootWinePrefix(scratch), "");
//   testsupport::WaitForWineServer();
//   ... the tests ...
//   testsupport::KillWineServer();                // before the desktop goes

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr const char* kWine = "/usr/lib/wine/wine64";
inline constexpr const char* kWineServer = "/usr/lib/wine/wineserver64";

// Points every Wine command the test starts from now on at `folder`/prefix
// (WINEPREFIX), quietly (WINEDEBUG) and without the Mono and Gecko
// installers, which nothing here needs (WINEDLLOVERRIDES). Makes nothing;
// the caller owns `folder` and removes it after KillWineServer.
void UseWinePrefix(const std::filesystem::path& folder);

// What a command that RunToEnd ran gave: its exit code (none when it was
// killed at its timeout, or by a signal) and what it printed, with Wine's
// CR LF line ends read as LF.
struct CommandOutcome {
    std::optional<int> code;
    std::string output;
};

// Runs `args` (a Wine command or any other tool of the Windows tests) to its
// end, standard output and error to `log`, killed after `timeout`.
CommandOutcome RunToEnd(const std::vector<std::string>& args, const std::filesystem::path& log,
                        std::chrono::milliseconds timeout);

struct WinePrefixOptions {
    // Wine's own fonts (fonts-wine) in the prefix, for tests that look at
    // texts and frames.
    bool wineFonts = false;
};

// Creates the prefix UseWinePrefix named (wineboot -i, up to 240 s) on the
// test's DISPLAY, and sets it for unmanaged windows (up to 60 s); the
// commands' output goes to logs in `folder`. "" when done, else what failed
// and what it printed.
std::string BootWinePrefix(const std::filesystem::path& folder, const WinePrefixOptions& options = {});

// Waits until the prefix's Wine server has ended (wineserver -w, up to
// 60 s), so that what it holds is written to the prefix.
void WaitForWineServer();

// Ends the prefix's Wine server and every Wine process on it (wineserver -k,
// up to 30 s): at the end of the test, or for a setting Wine reads only
// when its server starts.
void KillWineServer();

}  // namespace testsupport
