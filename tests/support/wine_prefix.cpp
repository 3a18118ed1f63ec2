#include "wine_prefix.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "process.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

fs::path Prefix(const fs::path& folder)
{
    return folder / "prefix";
}

// Runs `args` to its end; "" when it exited with 0, else the command and
// what it printed to `log`.
std::string Failure(const std::vector<std::string>& args, const fs::path& log,
                    std::chrono::milliseconds timeout)
{
    const CommandOutcome run = RunToEnd(args, log, timeout);
    if (run.code == 0)
        return "";
    std::string command;
    for (const std::string& arg : args)
        command += (command.empty() ? "" : " ") + arg;
    return command + (run.code ? " exited with " + std::to_string(*run.code) : " did not end") + ":\n" +
           run.output;
}

}  // namespace

CommandOutcome RunToEnd(const std::vector<std::string>& args, const fs::path& log,
                        std::chrono::milliseconds timeout)
{
    SpawnOptions options;
    options.output = log.string();
    Process run(args, options);
    CommandOutcome outcome{run.WaitForExit(timeout), ReadFile(log)};
    std::erase(outcome.output, '\r');  // Wine's text-mode output ends lines with CR LF
    return outcome;
}

void UseWinePrefix(const fs::path& folder)
{
    ::setenv("WINEPREFIX", Prefix(folder).c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
}

std::string BootWinePrefix(const fs::path& folder, const WinePrefixOptions& options)
{
    if (std::string failed = Failure({kWine, "wineboot", "-i"}, folder / "wineboot.log", 240s);
        !failed.empty())
        return failed;
    if (options.wineFonts) {
        // Debian's Wine does not find its fonts where fonts-wine puts them;
        // in the prefix's Fonts folder it does.
        const fs::path fonts = "/usr/share/wine/fonts";
        if (!fs::exists(fonts / "marlett.ttf"))
            return "fonts-wine is not installed";
        std::error_code error;
        fs::copy(fonts, Prefix(folder) / "drive_c" / "windows" / "Fonts", fs::copy_options::skip_existing,
                 error);
        if (error)
            return "copying Wine's fonts: " + error.message();
    }
    // Unmanaged windows: Wine draws and places them itself, so clicks land
    // where the probe says the controls are, and they close promptly.
    return Failure(
        {kWine, "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/d", "N", "/f"},
        folder / "managed.log", 60s);
}

void WaitForWineServer()
{
    Process({kWineServer, "-w"}, {}).WaitForExit(60s);
}

void KillWineServer()
{
    Process({kWineServer, "-k"}, {}).WaitForExit(30s);
}

}  // namespace testsupport
