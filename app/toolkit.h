#pragma once
// The seam between the shell (shared) and one platform's window toolkit.
// The shell is the only caller, always on the program's one thread. The
// toolkit addresses the main window (0) and its controls (1 to 15) by number
// and keeps every handle itself. Texts are Windows-1252 byte strings; a layer
// that draws in another encoding converts them. Each layer (app/qt/, app/win32/)
// implements this once and hands it out through PlatformToolkit().

#include <functional>
#include <optional>

enum class ControlKind { RadioButton, GroupBox, StaticText, PushButton, Slider };

struct ControlRow {
    int number;  // 1 to 15, also the control's identifier
    ControlKind kind;
    const char* text;  // Windows-1252; empty for the slider
    int x, y, width, height;  // client coordinates at zoom 1.0
    bool tabStop;
};

struct ToolkitEvent {
    enum class Kind { Control, Close };
    Kind kind;
    int control;  // the reporting control's number for Kind::Control, else 0
};

// The two desktop requests of the contact links: open the website, or the
// default action (a new mail) for the mail target.
enum class DesktopVerb { Open, Default };

class WindowToolkit {
public:
    virtual ~WindowToolkit() = default;

    // Process and toolkit set-up (instance, private heap, icon, cursor,
    // control font, common controls). First call of all, before the sound
    // device is opened. False only when nothing at all can be shown.
    virtual bool Prepare() = 0;

    // Modal message box, one OK button, no icon; owned by the foreground
    // window when that is the program's, else by none. Returns when dismissed.
    virtual void ShowMessage(const char* caption, const char* text) = 0;

    // Opens and shows the main window (title, icon, close box, system menu,
    // sizing border, no minimise/maximise box) with the given client size,
    // centred on the primary screen, no control focused. False if it could
    // not be created; nothing else is then made.
    virtual bool OpenMainWindow(const char* title, int clientWidth, int clientHeight) = 0;

    // Creates one control as a child of the main window, in the default GUI
    // font. `startsGroup` opens a new radio group (WS_GROUP). False when the
    // control could not be made; it is then missing and sends nothing.
    virtual bool CreateControl(const ControlRow& row, bool startsGroup) = 0;

    // Slider set-up; both without effect on a missing control.
    virtual void SetSliderRange(int control, int minimum, int maximum) = 0;
    virtual void SetSliderPosition(int control, int position) = 0;

    // Sets the control's tooltip, shown while the mouse rests on it, also
    // while the window is inactive.
    virtual void SetTooltip(int control, const char* text) = 0;

    // Blocks until the next event: a control's report (slider notifications
    // arrive queued, one event each) or a close request, which by itself
    // destroys nothing. Never polls.
    virtual ToolkitEvent Wait() = 0;

    // The slider's present position (0 for a missing control).
    virtual int SliderPosition(int control) = 0;

    // Sets the main window's client area, keeping its outer top-left corner
    // on the screen, without activating it or changing its z-order.
    virtual void SetClientSize(int width, int height) = 0;

    // Moves and sizes a control; an empty value keeps the present one. The
    // window shows the new layout with no trace of the old.
    virtual void PlaceControl(int control, std::optional<int> x, std::optional<int> y,
                              std::optional<int> width, std::optional<int> height) = 0;

    // Hands `target` to the desktop's default handler for its scheme without
    // waiting for it; a failure shows nothing.
    virtual void OpenWithDesktop(DesktopVerb verb, const char* target) = 0;

    // The shell's way to stop the sound (LevelPlayer::End), for an end that
    // the platform forces while the shell cannot run its own end sequence
    // (the display lost under the loop or the message box). Called by
    // RunProgram once the sound device is open. The toolkit calls `stop` at
    // most once, on the program's thread, and drops it in Close. A layer
    // whose every end arrives through Wait needs none.
    virtual void SetSoundStop(std::function<void()> stop) { static_cast<void>(stop); }

    // Closes every window the toolkit opened, releases its records and
    // private heap, and returns, on every platform. The shell's last call;
    // main() then ends the process.
    virtual void Close() = 0;
};

// The platform layer's one toolkit; lives for the whole process. Called by
// main first of all: from then on the layer's own way to end the process
// holds, whatever ends it.
WindowToolkit& PlatformToolkit();
