// The one file that knows every kind of test sound server: it makes the
// kind a test run asks for (MakeSoundServer, declared with the interface),
// so that the interface itself knows none of its kinds.
#include "sound_server.h"

#include <cstdlib>
#include <functional>
#include <string_view>

#include "pipewire_server.h"
#include "pulse_server.h"

namespace testsupport {

namespace {

// Every kind of test sound server, by the name LAUTOMAT_TEST_SOUND_SERVER gives.
struct ServerKind {
    std::string_view name;
    std::function<std::unique_ptr<SoundServer>(SinkFormat)> start;
};

const ServerKind kKinds[] = {
    {"pulseaudio", [](SinkFormat sink) { return std::make_unique<PulseServer>(sink); }},
    // 1024 is what PipeWire takes on a virtual machine and what most
    // desktops end up with; 256 is a short cycle, as a low-latency client
    // (or a recorder asking for 5 ms chunks) brings about.
    {"pipewire", [](SinkFormat sink) { return std::make_unique<PipeWireServer>(sink, 1024); }},
    {"pipewire-256", [](SinkFormat sink) { return std::make_unique<PipeWireServer>(sink, 256); }},
};

}  // namespace

std::unique_ptr<SoundServer> MakeSoundServer(SinkFormat sink)
{
    const char* chosen = std::getenv("LAUTOMAT_TEST_SOUND_SERVER");
    return MakeSoundServer(chosen != nullptr && *chosen != '\0' ? chosen : "pulseaudio", sink);
}

std::unique_ptr<SoundServer> MakeSoundServer(std::string_view name, SinkFormat sink)
{
    for (const ServerKind& kind : kKinds)
        if (kind.name == name)
            return kind.start(sink);
    return nullptr;
}

}  // namespace testsupport
