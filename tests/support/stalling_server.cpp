/*
 * Serves a Unix socket from one background thread that answers two handshake commands and swallows
 * every other packet. The constructor prepares the socket and starts the thread last; Run then
 * waits on the wake descriptor, the listener and the clients together, gathers each client's bytes
 * into packets and sends what Reply builds. The destructor wakes the thread and joins it before
 * closing the descriptors it polls. The client buffers belong to the thread alone, and progress
 * reaches the test through atomic counters.
 */
#include "stalling_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace testsupport {

namespace {

// The native protocol: each packet a descriptor of five big-endian words
// (payload length, channel, two offset words, flags), then the payload; a
// command's payload is a tag list that opens with the command and its tag,
// each a 'L' and a big-endian 32-bit value.
constexpr std::uint32_t kControlChannel = 0xFFFFFFFF;
constexpr std::uint32_t kCommandReply = 2;
constexpr std::uint32_t kCommandAuth = 8;
constexpr std::uint32_t kCommandSetClientName = 9;
constexpr std::uint32_t kProtocolVersion = 32;  // no shared memory flags: everything goes through the socket

std::uint32_t Word(const std::uint8_t* p)
{
    // Each shifted byte is widened to unsigned first, since a plain byte promotes to int and 0x80
    // or more shifted by 24 would not fit. The bytes 00 00 01 02 give 258.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void PutWord(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    out.push_back('L');
    PutWord(out, v);
}

// A reply to request `tag` carrying one value.
std::vector<std::uint8_t> Reply(std::uint32_t tag, std::uint32_t value)
{
    std::vector<std::uint8_t> payload;
    PutU32(payload, kCommandReply);
    PutU32(payload, tag);
    PutU32(payload, value);
    std::vector<std::uint8_t> packet;
    // The length counts the payload only: three values of five bytes make 15, in a packet of 35.
    PutWord(packet, static_cast<std::uint32_t>(payload.size()));
    PutWord(packet, kControlChannel);
    PutWord(packet, 0);
    PutWord(packet, 0);
    PutWord(packet, 0);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

}  // namespace

StallingServer::StallingServer(std::chrono::milliseconds answerAfter) : answerAfter_(answerAfter)
{
    // Each early return leaves listener_ at -1 and no thread started, so Running() is false.
    if (dir_.Path().empty())
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_.Path() / "native").string();
    // An equal size is refused too, because the terminating zero needs a byte.
    if (path.size() >= sizeof address.sun_path)
        return;
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 || ::listen(fd, 8) < 0) {
        ::close(fd);
        return;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    listener_ = fd;
    thread_ = std::thread(&StallingServer::Run, this);
}

StallingServer::~StallingServer()
{
    if (thread_.joinable()) {
        // An eventfd takes an eight-byte integer. Run never reads it back, so the wake-up holds
        // even when written before Run reaches poll.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (listener_ >= 0)
        ::close(listener_);
    if (wake_ >= 0)
        ::close(wake_);
}

void StallingServer::Run()
{
    std::map<int, std::vector<std::uint8_t>> clients;  // descriptor → bytes not yet a whole packet
    for (;;) {
        // Rebuilt on each pass as clients come and go; slots 0 and 1 are fixed and clients start
        // at 2. Being a snapshot, it lets the loop below erase from the map.
        std::vector<pollfd> fds = {{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& [fd, pending] : clients)
            fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents != 0) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                clients[client];
                ++connected_;
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            const int fd = fds[i].fd;
            std::uint8_t bytes[4096];
            // Credentials and descriptors a client sends along are dropped with the message.
            const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
            // Zero means the client closed its end, a negative value an error; either way its
            // unfinished packet is dropped.
            if (got <= 0) {
                ::close(fd);
                clients.erase(fd);
                --connected_;
                continue;
            }
            std::vector<std::uint8_t>& pending = clients[fd];
            pending.insert(pending.end(), bytes, bytes + got);
            // One read may bring several packets or part of one. With a 15-byte payload, 30 bytes
            // in hand wait for more and 35 complete it.
            while (pending.size() >= 20) {
                const std::size_t length = Word(pending.data());
                if (pending.size() < 20 + length)
                    break;
                const std::uint8_t* payload = pending.data() + 20;
                // 'L' command, 'L' tag: the two requests of the handshake are answered.
                if (Word(pending.data() + 4) == kControlChannel && length >= 10 && payload[0] == 'L' &&
                    payload[5] == 'L') {
                    const std::uint32_t command = Word(payload + 1);
                    const std::uint32_t tag = Word(payload + 6);
                    std::vector<std::uint8_t> reply;
                    if (command == kCommandAuth)
                        reply = Reply(tag, kProtocolVersion);
                    else if (command == kCommandSetClientName) {
                        // The delay holds the whole thread, so other clients and the destructor's
                        // join wait for it as well.
                        std::this_thread::sleep_for(answerAfter_);
                        reply = Reply(tag, 1);  // the client's index
                    }
                    if (!reply.empty()) {
                        [[maybe_unused]] const ssize_t sent =
                            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                    }
                    if (command == kCommandSetClientName)
                        ++answered_;
                }
                // Unanswered packets are removed here too; this moves the buffer's bytes, so
                // payload must not be used afterwards.
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(20 + length));
            }
        }
    }
    for (const auto& [fd, pending] : clients)
        ::close(fd);
}

}  // namespace testsupport
