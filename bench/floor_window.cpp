// The floor for start-up time and memory: what any Qt 6 program must do to
// offer Lautomat's window and sound, and nothing of Lautomat's own making.
// It builds the same fifteen widgets from the same control table, holds the
// five clips as 16-bit samples the way a player must, and keeps one bare
// PulseAudio stream running: connected before the window is made, as the
// program does, and then fed clip 1 in a loop by a thread of its own. No shell, no player, no toolkit
// layer. Built with the same compiler and flags as the program.

#include <pulse/pulseaudio.h>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QWidget>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "clip_set.h"
#include "control_table.h"

namespace {

// The samples of a clip's "data" chunk; the clips are the program's own,
// so a plain search for the chunk will do.
std::vector<std::int16_t> Samples(std::span<const std::uint8_t> image)
{
    for (std::size_t at = 12; at + 8 <= image.size(); ++at) {
        if (std::memcmp(image.data() + at, "data", 4) != 0)
            continue;
        std::uint32_t size;
        std::memcpy(&size, image.data() + at + 4, 4);
        size = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(image.size() - at - 8));
        std::vector<std::int16_t> samples(size / 2);
        std::memcpy(samples.data(), image.data() + at + 8, samples.size() * 2);
        return samples;
    }
    return {};
}

struct Stream {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::thread thread;
    const std::vector<std::int16_t>* clip = nullptr;
    std::size_t position = 0;
};

void Write(pa_stream* stream, std::size_t bytes, void* data)
{
    auto* s = static_cast<Stream*>(data);
    std::vector<std::int16_t> chunk(bytes / 2);
    for (auto& sample : chunk) {
        sample = (*s->clip)[s->position];
        s->position = (s->position + 1) % s->clip->size();
    }
    ::pa_stream_write(stream, chunk.data(), chunk.size() * 2, nullptr, 0, PA_SEEK_RELATIVE);
}

// Connects and starts the stream, 16-bit mono at 11025 Hz as the clips are,
// iterating the main loop on the calling thread until both are ready, then
// hands the loop to a thread of its own; false when there is no server.
bool Start(Stream& s)
{
    s.loop = ::pa_mainloop_new();
    s.context = ::pa_context_new(::pa_mainloop_get_api(s.loop), "Lautomat floor");
    if (::pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return false;
    pa_context_state_t state;
    while ((state = ::pa_context_get_state(s.context)) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(state) || ::pa_mainloop_iterate(s.loop, 1, nullptr) < 0)
            return false;
    }
    const pa_sample_spec format{PA_SAMPLE_S16LE, 11025, 1};
    s.stream = ::pa_stream_new(s.context, "Floor", &format, nullptr);
    ::pa_stream_set_write_callback(s.stream, &Write, &s);
    if (::pa_stream_connect_playback(s.stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
        return false;
    pa_stream_state_t streamState;
    while ((streamState = ::pa_stream_get_state(s.stream)) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(streamState) || ::pa_mainloop_iterate(s.loop, 1, nullptr) < 0)
            return false;
    }
    s.thread = std::thread([loop = s.loop] { ::pa_mainloop_run(loop, nullptr); });
    return true;
}

void Stop(Stream& s)
{
    if (s.thread.joinable()) {
        ::pa_mainloop_quit(s.loop, 0);  // wakes the loop up too
        s.thread.join();
    }
    if (s.stream)
        ::pa_stream_unref(s.stream);
    if (s.context) {
        ::pa_context_disconnect(s.context);
        ::pa_context_unref(s.context);
    }
    if (s.loop)
        ::pa_mainloop_free(s.loop);
}

QWidget* Make(const ControlRow& row, QWidget* parent)
{
    // The table's texts use only the Latin-1 part of Windows-1252.
    const QString text = QString::fromLatin1(row.text);
    QWidget* widget = nullptr;
    switch (row.kind) {
    case ControlKind::RadioButton:
        widget = new QRadioButton(text, parent);
        break;
    case ControlKind::GroupBox:
        widget = new QGroupBox(text, parent);
        break;
    case ControlKind::StaticText:
        widget = new QLabel(text, parent);
        break;
    case ControlKind::PushButton:
        widget = new QPushButton(text, parent);
        break;
    case ControlKind::Slider: {
        auto* slider = new QSlider(Qt::Horizontal, parent);
        slider->setRange(kSliderMinimum, kSliderMaximum);
        slider->setToolTip(QString::fromLatin1(kSliderTooltip));
        widget = slider;
        break;
    }
    }
    widget->setGeometry(row.x, row.y, row.width, row.height);
    return widget;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);

    std::vector<std::vector<std::int16_t>> clips;
    for (const LevelClip& clip : ClipSet())
        clips.push_back(Samples(clip.bytes));
    Stream sound;
    sound.clip = &clips.front();
    if (!Start(sound)) {
        std::fputs("floor_window: no sound server\n", stderr);
        Stop(sound);
        return 1;
    }

    QWidget window;
    window.setWindowTitle(QStringLiteral("Lautomat floor window"));
    window.resize(kClientWidth, kClientHeight);
    // Shown first and filled after, in the program's order.
    window.show();
    for (const ControlRow& row : ControlTable)
        Make(row, &window)->show();
    const int code = app.exec();
    Stop(sound);
    return code;
}
