#pragma once
// A private PipeWire with one null sink, served to PulseAudio clients by
// pipewire-pulse, as Debian 12's and most desktops' sound stack is: a
// session bus, pipewire, wireplumber and pipewire-pulse of its own, all in
// one temporary folder (XDG_RUNTIME_DIR, configuration and state), no
// systemd, no device monitors (the machine's own cards are left alone).
//
// The graph runs at the sink's rate, so a client at the clips' rate is not
// resampled, and its quantum is pinned (minimum = maximum), so a recorder's
// small chunks cannot pull it down and each run sees the same cycle.
//
//   PipeWireServer server({11025, 2}, 256);
//   ASSERT_TRUE(server.Running()) << server.Log();

#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "sound_server.h"

namespace testsupport {

class PipeWireServer final : public SoundServer {
public:
    // Starts the four processes and waits until the sink is the default
    // one of pipewire-pulse (about half a second).
    PipeWireServer(SinkFormat sink, unsigned quantum);
    ~PipeWireServer() override;
    PipeWireServer(const PipeWireServer&) = delete;
    PipeWireServer& operator=(const PipeWireServer&) = delete;

    static constexpr const char* kSinkName = "lautomat_test";

    bool Running() const override { return running_; }
    std::string Log() const override;
    const SinkFormat& Sink() const override { return sink_; }
    const std::string& Address() const override { return address_; }
    std::string MonitorSource() const override { return std::string(kSinkName) + ".monitor"; }
    std::map<std::string, std::string> ClientEnv() const override { return {{"PULSE_SERVER", address_}}; }
    // Where its own socket (pipewire-0) lies: PIPEWIRE_RUNTIME_DIR for a
    // client that speaks PipeWire's protocol, such as its ALSA plugin.
    const std::filesystem::path& RuntimeDir() const { return dir_; }
    // Measured at a 256-frame cycle (pulse_device.h).
    bool DropsCyclesUnderLoad() const override { return true; }
    // Kill and Restart act on pipewire, wireplumber and pipewire-pulse, as
    // a crash or `systemctl --user restart` of the sound stack would; the
    // session bus stays. Freeze stops all three.
    void Kill() override;
    void Restart() override;
    void Freeze() override;
    void Thaw() override;

private:
    void Launch();
    void Signal(int signal) const;

    SinkFormat sink_;
    std::filesystem::path dir_;
    std::string address_;
    std::map<std::string, std::string> env_;  // the servers' whole environment
    pid_t bus_ = -1;
    std::vector<pid_t> servers_;  // pipewire, wireplumber, pipewire-pulse
    bool running_ = false;
};

}  // namespace testsupport
