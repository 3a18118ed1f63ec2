/*
 * Starts the program under test in a folder of its own, and waits until a window's frame is
 * centred on the 1024 x 768 screen.
 */
#include "program.h"

#include <cstdlib>

namespace testsupport {

std::unique_ptr<Process> StartProgram(const Desktop* desktop, const std::filesystem::path& dir,
                                      const Env& env, int outputFd, const std::vector<std::string>& wrapper)
{
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "runtime");
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    SpawnOptions options;
    options.env =
        desktop != nullptr ? desktop->Env() : Env{{"DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""}};
    // Empty removes the variable; `env`, applied last, can set it again.
    options.env["WAYLAND_DISPLAY"] = "";
    options.env["QT_QPA_PLATFORM"] = "";
    // The child sees only this folder, while argv[0] is still looked up in the test's PATH.
    options.env["PATH"] = (dir / "bin").string();
    options.env["XDG_RUNTIME_DIR"] = (dir / "runtime").string();
    for (const auto& [name, value] : env)
        options.env[name] = value;
    options.output = (dir / "output").string();
    options.outputFd = outputFd;
    std::vector<std::string> argv = wrapper;
    argv.push_back(LAUTOMAT_PROGRAM);
    return std::make_unique<Process>(argv, options);
}

std::optional<Rect> WaitUntilCentred(const Desktop& desktop, const std::string& window, int width)
{
    Rect client;
    const bool centred = WaitUntil([&] {
        client = desktop.Geometry(window);
        const auto [left, right, top, bottom] = desktop.FrameExtents(window);
        // Extents read as zeros until the property is set, hence top > 0. With width 400 and
        // 1-pixel sides the frame starts at (1024 - 402) / 2 = 311, the client at 312.
        return top > 0 && client.width == width &&
               client.x - left == (1024 - client.width - left - right) / 2 &&
               client.y - top == (768 - client.height - top - bottom) / 2;
    });
    return centred ? std::optional<Rect>(client) : std::nullopt;
}

}  // namespace testsupport
