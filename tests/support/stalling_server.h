#pragma once
// A stand-in PulseAudio server that answers a client's connection and never
// its stream: it speaks just enough of the native protocol to make a
// client's context ready (the AUTH and SET_CLIENT_NAME replies, no shared
// memory), the second one after a delay of the test's choosing (a slow
// server), and then takes every other request without a word, as a server
// that hangs after the handshake does. It counts the clients still
// connected, so a test sees whether one that gave up let go.
//
//   StallingServer server;
//   setenv("PULSE_SERVER", server.Address().c_str(), 1);
//   …                                      // the client's stream never gets ready
//   server.Connected();                    // clients not yet gone

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "process.h"

namespace testsupport {

class StallingServer {
public:
    explicit StallingServer(std::chrono::milliseconds answerAfter = {});
    ~StallingServer();
    StallingServer(const StallingServer&) = delete;
    StallingServer& operator=(const StallingServer&) = delete;

    bool Running() const { return listener_ >= 0; }
    // Its address, for PULSE_SERVER.
    std::string Address() const { return "unix:" + (dir_.Path() / "native").string(); }
    // Clients connected now; and clients whose context it made ready.
    int Connected() const { return connected_.load(); }
    int Answered() const { return answered_.load(); }

private:
    void Run();

    const std::chrono::milliseconds answerAfter_;
    TempDir dir_{"lautomat-stall"};
    int listener_ = -1;
    int wake_ = -1;  // an eventfd that ends Run
    std::atomic<int> connected_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

}  // namespace testsupport
