#pragma once
// The real program (this build's lautomat) started on a test desktop as a
// person would start it, for the end-to-end tests, the faults and the soak.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop.h"
#include "process.h"

namespace testsupport {

// The main window's title, as a pattern for Desktop::Windows.
inline const std::string kMainTitle = "^Lautomat - Wie klingt eigentlich ein dB \\?$";

// Starts the program in folder `dir`: dir/bin (made here) is its whole PATH,
// so the only desktop opener it can find is one a test put there;
// dir/runtime its XDG_RUNTIME_DIR; its output (standard output and error)
// goes to dir/output. It runs on `desktop` (the real X platform, whatever the
// test runs with), or with no display at all when that is null. `env` is
// applied last: the sound server's ClientEnv and whatever a case adds. With
// an `outputFd` of 0 or more the output goes to that descriptor instead.
// `wrapper` goes before the program on its command line (a tool that sets
// a limit and execs it, "prlimit --nofile=8").
std::unique_ptr<Process> StartProgram(const Desktop* desktop, const std::filesystem::path& dir,
                                      const Env& env, int outputFd = -1,
                                      const std::vector<std::string>& wrapper = {});

// Waits until the window manager has framed `window` with a client area
// `width` wide and its frame stands centred on the 1024 x 768 screen (a slow
// program is framed first and centred later); its client area then.
std::optional<Rect> WaitUntilCentred(const Desktop& desktop, const std::string& window, int width);

}  // namespace testsupport
