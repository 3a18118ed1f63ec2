#pragma once
// A private PulseAudio daemon with one null sink (norewinds=1, so that a
// recording of its monitor slips no samples).
//
//   PulseServer server({.rate = 11025, .channels = 2});
//   ASSERT_TRUE(server.Running()) << server.Log();
//   setenv("PULSE_SERVER", server.Address().c_str(), 1);   // for clients
//   MonitorRecorder recorder(server);                      // recorder.h

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "sound_server.h"

namespace testsupport {

class PulseServer final : public SoundServer {
public:
    // Starts the daemon and waits until it accepts clients (a few hundred
    // milliseconds). `resampleMethod` replaces the daemon's default
    // resampler (its --resample-method) when not empty.
    explicit PulseServer(SinkFormat sink = {}, std::string resampleMethod = {});
    ~PulseServer() override;
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    static constexpr const char* kSinkName = "lautomat_test";

    bool Running() const override { return pid_ > 0; }
    std::string Log() const override;
    const SinkFormat& Sink() const override { return sink_; }
    const std::string& Address() const override { return address_; }
    std::string MonitorSource() const override { return std::string(kSinkName) + ".monitor"; }
    std::map<std::string, std::string> ClientEnv() const override { return {{"PULSE_SERVER", address_}}; }
    void Kill() override;
    void Freeze() override;
    void Thaw() override;
    // Kills the daemon if it runs and starts a fresh one at the same
    // address, as a restart of the user's server would; check Running().
    void Restart() override;

private:
    void Launch();

    SinkFormat sink_;
    std::string resampleMethod_;
    std::filesystem::path dir_;
    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace testsupport
