// An ALSA PCM plugin for the tests that stands in for a sound card: it takes
// signed 16-bit mono frames at 11025 Hz, written or, as a card's, through
// mmap (which the copy and multi plugins need of their slave), into a ring
// of its own and "plays"
// them by the clock, a period at a time, appending every frame played to
// the file named by its "file" argument; when the writer falls behind, the
// card plays zeros, as a real one would sound a gap. While it is stopped
// (from its first prepare on) it sounds silence, and a thread of its own
// appends those zeros as the time passes, so the recording grows also
// while the program keeps the card idle. Its poll descriptor is
// a timer that fires once a period while it runs, so the program under test
// waits and wakes as it would with a card.
//
// Loaded by alsa-lib itself from the test's configuration (alsa_output.h):
//   pcm_type.lautomat_card { lib "/…/libasound_module_pcm_lautomat_card.so" }
//   pcm.!default { type lautomat_card file "/…/frames" }
// and, to stand in for the outputs that misbehave, optionally
//   mode "ready"    poll always ready and always POLLOUT, whether or not there
//                   is room, as a plugin that claims room it has not (avail
//                   then is mostly 0: only what the clock played since);
//   mode "readable" poll always ready, but POLLOUT only while a period of
//                   room is free, as PipeWire's ALSA plugin (its descriptor
//                   stays readable, its revents say room once a cycle);
//   mode "eagain"   a share of the writes refused with -EAGAIN, others taken
//                   only in part, as a plugin whose own queue is full does;
//   mode "half"     until it is started, takes half its buffer and refuses
//                   the rest with -EAGAIN, so that it never fills up to a
//                   start threshold of a whole buffer;
//   stall "/…/s"    while that path exists, every write blocks (a plugin
//                   writing into a FIFO nobody reads);
//   clock "/…/c"    a line "<CLOCK_MONOTONIC ns> <frames emitted>" appended
//                   whenever the card starts or stops, so a test can tell which
//                   frame the card played at a given moment;
//   lose "/…/l"     once that path exists, a PCM opened before it is lost for
//                   good (-ENODEV, descriptor ready with POLLERR), as after the
//                   sound server behind a plugin went away; a PCM opened
//                   while it exists works;
//   freeze "/…/f"   the same, but the PCM freezes instead: its clock stops,
//                   it takes nothing more, its poll never says there is room,
//                   and it reports no error, as a plugin whose server hangs.

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kRate = 11025;

std::uint64_t NowNs()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

bool Exists(const std::string& path)
{
    struct stat info;
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

enum class Mode { kClock, kReady, kEagain, kHalf, kReadable };

struct Card {
    snd_pcm_ioplug_t io{};
    Mode mode = Mode::kClock;
    std::string stallPath;
    std::string losePath;
    bool lostAtOpen = false;  // the lose path was there before this PCM
    std::string freezePath;
    bool frozenAtOpen = false;  // the freeze path was there before this PCM
    bool frozen = false;  // for good, once it froze
    std::uint64_t transfers = 0;  // calls of Transfer, for the eagain pattern
    int out = -1;  // the file of frames played
    int clock = -1;  // the file of clock anchors, or -1
    std::uint64_t emitted = 0;  // frames written to `out`
    int timer = -1;  // the period clock; the poll descriptor but in "ready" and "readable" modes
    int ready = -1;  // their poll descriptor, signalled for good
    std::vector<std::int16_t> ring;  // buffer_size frames
    std::uint64_t written = 0;  // frames taken since prepare
    std::uint64_t played = 0;  // frames played since prepare
    std::uint64_t startNs = 0;  // when played was last in step with the clock
    std::uint64_t playedAtStart = 0;
    std::uint64_t stoppedNs = 0;  // silent since then and not yet emitted, or 0 while it runs
    bool running = false;
    // A stopped card sounds silence as the time passes: this thread emits
    // it, so a recording grows also while the program keeps the card idle.
    std::mutex lock;  // the fields above, between the callbacks and the idler
    std::condition_variable closing;
    bool closed = false;
    std::thread idler;

    void RunIdler()
    {
        std::unique_lock guard(lock);
        while (!closing.wait_for(guard, std::chrono::milliseconds(10), [this] { return closed; }))
            if (!running)
                EmitSilenceSinceStop();
    }

    void Emit(const std::int16_t* frames, std::size_t count)
    {
        const auto* bytes = reinterpret_cast<const char*>(frames);
        std::size_t left = count * sizeof(std::int16_t);
        while (left > 0) {
            const ssize_t n = ::write(out, bytes, left);
            if (n <= 0)
                return;
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
        emitted += count;
    }

    // From `ns` on, the card plays frame `emitted` + its clock's count.
    void Anchor(std::uint64_t ns) const
    {
        if (clock < 0)
            return;
        const std::string line = std::to_string(ns) + " " + std::to_string(emitted) + "\n";
        [[maybe_unused]] const ssize_t n = ::write(clock, line.data(), line.size());
    }

    // The silence a stopped card has sounded up to now, not yet emitted;
    // stoppedNs moves on by what was emitted.
    void EmitSilenceSinceStop()
    {
        if (stoppedNs == 0)
            return;
        const std::uint64_t frames = (NowNs() - stoppedNs) * kRate / 1000000000u;
        const std::vector<std::int16_t> zeros(frames, 0);
        Emit(zeros.data(), zeros.size());
        stoppedNs += frames * 1000000000u / kRate;
    }

    bool Lost() const { return !lostAtOpen && Exists(losePath); }
    bool Frozen()
    {
        frozen = frozen || (!frozenAtOpen && Exists(freezePath));
        return frozen;
    }

    // Plays what the clock says is due; false on an underrun.
    bool Advance()
    {
        if (!running || Frozen())
            return true;
        const std::uint64_t due = playedAtStart + (NowNs() - startNs) * kRate / 1000000000u;
        const std::uint64_t upTo = std::min(due, written);
        const std::size_t size = ring.size();
        while (played < upTo) {
            const std::size_t at = played % size;
            const std::size_t run =
                static_cast<std::size_t>(std::min<std::uint64_t>(upTo - played, size - at));
            Emit(ring.data() + at, run);
            played += run;
        }
        return due <= written;
    }

    void Arm(bool periodic)
    {
        const long periodNs = static_cast<long>(io.period_size * 1000000000u / kRate);
        itimerspec timing{};
        timing.it_value.tv_nsec = periodic ? periodNs : 1;  // stopped: ready at once, room to fill
        if (periodic)
            timing.it_interval.tv_nsec = periodNs;
        ::timerfd_settime(timer, 0, &timing, nullptr);
    }
};

Card* Of(snd_pcm_ioplug_t* io)
{
    return static_cast<Card*>(io->private_data);
}

int Start(snd_pcm_ioplug_t* io)
{
    Card* card = Of(io);
    const std::lock_guard guard(card->lock);
    card->EmitSilenceSinceStop();
    card->stoppedNs = 0;
    card->running = true;
    card->startNs = NowNs();
    card->playedAtStart = card->played;
    card->Anchor(card->startNs);
    card->Arm(true);
    return 0;
}

int Stop(snd_pcm_ioplug_t* io)
{
    Card* card = Of(io);
    const std::lock_guard guard(card->lock);
    if (!card->running)
        return 0;  // already silent since stoppedNs (a drop of a prepared PCM)
    card->Advance();
    card->running = false;
    card->stoppedNs = NowNs();
    card->Anchor(card->stoppedNs);
    card->Arm(false);
    return 0;
}

snd_pcm_sframes_t Pointer(snd_pcm_ioplug_t* io)
{
    Card* card = Of(io);
    const std::lock_guard guard(card->lock);
    if (card->Lost())
        return -ENODEV;
    if (!card->Advance())
        return -EPIPE;
    return static_cast<snd_pcm_sframes_t>(card->played % io->buffer_size);
}

snd_pcm_sframes_t Transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                           snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    Card* card = Of(io);
    while (Exists(card->stallPath))
        ::usleep(2000);
    const std::lock_guard guard(card->lock);
    if (card->Lost())
        return -ENODEV;
    if (card->Frozen())
        return -EAGAIN;  // as when there is no room, which a frozen PCM never has again
    if (card->mode == Mode::kHalf && !card->running) {
        const std::uint64_t half = io->buffer_size / 2;
        if (card->written >= half)
            return -EAGAIN;
        size = std::min<snd_pcm_uframes_t>(size, half - card->written);
    }
    if (card->mode == Mode::kEagain && size > 0) {
        // Of every four calls: one takes all, one half (the loop in alsa-lib
        // then calls again), two are refused; so writei returns all, a part,
        // or -EAGAIN.
        switch (card->transfers++ % 4) {
        case 1:
            size = std::max<snd_pcm_uframes_t>(1, size / 2);
            break;
        case 2:
        case 3:
            return -EAGAIN;
        default:
            break;
        }
    }
    const auto* from =
        reinterpret_cast<const std::int16_t*>(static_cast<const char*>(areas[0].addr) + areas[0].first / 8) +
        offset;
    for (snd_pcm_uframes_t i = 0; i < size; ++i)
        card->ring[(card->written + i) % card->ring.size()] = from[i];
    card->written += size;
    return static_cast<snd_pcm_sframes_t>(size);
}

int Prepare(snd_pcm_ioplug_t* io)
{
    Card* card = Of(io);
    const std::lock_guard guard(card->lock);
    if (card->running || card->stoppedNs == 0) {  // after an underrun, or never started: silent from here
        card->running = false;
        card->stoppedNs = NowNs();
        card->Anchor(card->stoppedNs);
    }
    card->ring.assign(io->buffer_size, 0);
    card->written = card->played = 0;
    card->Arm(false);
    return 0;
}

int PollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int, unsigned short* revents)
{
    Card* card = Of(io);
    const std::lock_guard guard(card->lock);
    if (card->Lost()) {
        *revents = POLLERR;
        return 0;
    }
    if (card->mode == Mode::kReady) {
        *revents = POLLOUT;
        return 0;
    }
    if (card->mode == Mode::kReadable) {
        card->Advance();
        const std::uint64_t queued = card->written - card->played;
        *revents = io->buffer_size - queued >= io->period_size ? POLLOUT : 0;
        return 0;
    }
    if (card->Frozen()) {
        std::uint64_t expirations = 0;
        [[maybe_unused]] const ssize_t n = ::read(card->timer, &expirations, sizeof expirations);
        *revents = 0;
        return 0;
    }
    std::uint64_t expirations = 0;
    const bool fired = (pfd[0].revents & POLLIN) != 0 &&
                       ::read(card->timer, &expirations, sizeof expirations) == sizeof expirations;
    if (fired && !card->running)
        card->Arm(false);
    *revents = fired ? POLLOUT : 0;
    return 0;
}

int Close(snd_pcm_ioplug_t* io)
{
    Card* card = Of(io);
    {
        const std::lock_guard guard(card->lock);
        card->Advance();
        if (!card->running)
            card->EmitSilenceSinceStop();  // an idle card's silence, up to its close
        card->closed = true;
    }
    card->closing.notify_all();
    if (card->idler.joinable())
        card->idler.join();
    ::close(card->timer);
    ::close(card->ready);
    ::close(card->clock);
    ::close(card->out);
    delete card;
    return 0;
}

snd_pcm_ioplug_callback_t Callbacks()
{
    snd_pcm_ioplug_callback_t callbacks{};
    callbacks.start = Start;
    callbacks.stop = Stop;
    callbacks.pointer = Pointer;
    callbacks.transfer = Transfer;
    callbacks.close = Close;
    callbacks.prepare = Prepare;
    callbacks.poll_revents = PollRevents;
    return callbacks;
}

const snd_pcm_ioplug_callback_t kCallbacks = Callbacks();

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(lautomat_card)
{
    (void)root;
    std::string file, behaviour, stall, lose, freeze, clock;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* node = snd_config_iterator_entry(i);
        const char* id = nullptr;
        const char* value = nullptr;
        if (snd_config_get_id(node, &id) < 0)
            continue;
        if (snd_config_get_string(node, &value) < 0)
            continue;
        if (std::strcmp(id, "file") == 0)
            file = value;
        else if (std::strcmp(id, "mode") == 0)
            behaviour = value;
        else if (std::strcmp(id, "stall") == 0)
            stall = value;
        else if (std::strcmp(id, "lose") == 0)
            lose = value;
        else if (std::strcmp(id, "freeze") == 0)
            freeze = value;
        else if (std::strcmp(id, "clock") == 0)
            clock = value;
    }
    if (file.empty() || stream != SND_PCM_STREAM_PLAYBACK)
        return -EINVAL;
    const char* const modes[] = {"clock", "ready", "eagain", "half", "readable"};
    const auto known = std::find(std::begin(modes), std::end(modes), behaviour);
    if (!behaviour.empty() && known == std::end(modes))
        return -EINVAL;

    auto* card = new Card;
    card->mode = behaviour.empty() ? Mode::kClock : static_cast<Mode>(known - std::begin(modes));
    card->stallPath = stall;
    card->losePath = lose;
    card->lostAtOpen = Exists(lose);
    card->freezePath = freeze;
    card->frozenAtOpen = Exists(freeze);
    card->out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    card->timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    card->ready = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);  // never drained
    if (!clock.empty())
        card->clock = ::open(clock.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (card->out < 0 || card->timer < 0 || card->ready < 0 || (!clock.empty() && card->clock < 0)) {
        const int err = errno;
        ::close(card->clock);
        ::close(card->out);
        ::close(card->timer);
        ::close(card->ready);
        delete card;
        return -err;
    }
    card->io.version = SND_PCM_IOPLUG_VERSION;
    card->io.name = "Lautomat test card";
    card->io.callback = &kCallbacks;
    card->io.private_data = card;
    card->io.poll_fd =
        card->mode == Mode::kReady || card->mode == Mode::kReadable ? card->ready : card->timer;
    card->io.poll_events = POLLIN;
    int err = snd_pcm_ioplug_create(&card->io, name, stream, mode);
    if (err < 0) {
        ::close(card->clock);
        ::close(card->out);
        ::close(card->timer);
        ::close(card->ready);
        delete card;
        return err;
    }
    const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    const unsigned format[] = {SND_PCM_FORMAT_S16_LE};
    if ((err = snd_pcm_ioplug_set_param_list(&card->io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&card->io, SND_PCM_IOPLUG_HW_FORMAT, 1, format)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_RATE, kRate, kRate)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 64 * 1024)) <
            0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
        snd_pcm_ioplug_delete(&card->io);
        return err;
    }
    try {
        card->idler = std::thread(&Card::RunIdler, card);
    } catch (const std::system_error&) {
        // A test that denies threads: the silence shows when it starts or closes.
    }
    *pcmp = card->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(lautomat_card);
}
