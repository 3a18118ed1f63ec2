#pragma once
// A private sound server for a test: the interface every kind implements
// (PulseAudio in pulse_server.h, PipeWire in pipewire_server.h), and the one
// the test run asks for.
//
// Each server lives in a temporary folder of its own, so test programs run
// side by side; destruction ends it and removes the folder. It is killed
// when the thread that made it ends (a crashed test leaves none behind), so
// make it on a thread that outlives it, such as the main one. Clients and
// MonitorRecorder reach it through the PulseAudio protocol.

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace testsupport {

struct SinkFormat {
    unsigned rate = 11025;
    unsigned channels = 2;
};

class SoundServer {
public:
    virtual ~SoundServer() = default;

    // True once it accepts clients; Log() tells why it did not start.
    virtual bool Running() const = 0;
    // Everything the server printed so far.
    virtual std::string Log() const = 0;
    // The one sink, which is also the default, in this format.
    virtual const SinkFormat& Sink() const = 0;
    // Its PulseAudio protocol address ("unix:/…/native"), and the name of the
    // sink's monitor source, which MonitorRecorder records.
    virtual const std::string& Address() const = 0;
    virtual std::string MonitorSource() const = 0;
    // What a client's environment needs to reach it and no other server.
    virtual std::map<std::string, std::string> ClientEnv() const = 0;

    // Whether it loses a whole cycle of a stream now and then on a busy
    // machine, on its own (zeros in the sink's mix while the client's queue
    // is full): a gap that the program cannot help.
    virtual bool DropsCyclesUnderLoad() const { return false; }

    // Ends it at once, as a crash would.
    virtual void Kill() = 0;
    // Kills it if it runs and starts it again at the same address, as a
    // restart of the user's server would; check Running().
    virtual void Restart() = 0;
    // Stops it and lets it go on: a server that holds its connections but
    // never answers. Harmless when it is not frozen or already gone.
    virtual void Freeze() = 0;
    virtual void Thaw() = 0;
};

// The server kind named by LAUTOMAT_TEST_SOUND_SERVER ("pulseaudio", the
// default; "pipewire" at its usual quantum of 1024 frames; "pipewire-256"), started with a sink in `sink`
// format. Null for a name that no kind has; check Running() on the result.
std::unique_ptr<SoundServer> MakeSoundServer(SinkFormat sink = {});
// The server of the kind named `kind`, as above; null for a name no kind has.
std::unique_ptr<SoundServer> MakeSoundServer(std::string_view kind, SinkFormat sink);

}  // namespace testsupport
