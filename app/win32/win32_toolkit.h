#pragma once
// The Win32 window toolkit: the main window and its controls over USER32,
// GDI32 and COMCTL32, addressed by number (a control's number is its window
// identifier). The shell owns nothing of it; PlatformToolkit() hands out the
// process's one instance; tests make their own.
//
// Texts arrive as Windows-1252 bytes and go to the Unicode calls converted
// once, so they read the same under every system code page. Lengths arrive
// in 96-dpi pixels (the shell's layout at its zoom) and are scaled to the
// window's DPI here, by the shell's own rounding rule.

#include <windows.h>

#include "control_table.h"
#include "toolkit.h"

class Win32Toolkit final : public WindowToolkit {
public:
    // Commands of the keyboard table.
    static constexpr WORD kFocusForward = 1212;
    static constexpr WORD kFocusBackward = 1213;
    // Private message that carries a slider's number (wParam) through the
    // thread's queue.
    static constexpr UINT kSliderMessage = WM_APP + 15;
    static constexpr const char* kClassName = "LautomatMainWindow";
    static constexpr const wchar_t* kClassNameW = L"LautomatMainWindow";

    Win32Toolkit() = default;
    Win32Toolkit(const Win32Toolkit&) = delete;
    Win32Toolkit& operator=(const Win32Toolkit&) = delete;

    bool Prepare() override;
    void ShowMessage(const char* caption, const char* text) override;
    bool OpenMainWindow(const char* title, int clientWidth, int clientHeight) override;
    bool CreateControl(const ControlRow& row, bool startsGroup) override;
    void SetSliderRange(int control, int minimum, int maximum) override;
    void SetSliderPosition(int control, int position) override;
    void SetTooltip(int control, const char* text) override;
    ToolkitEvent Wait() override;
    int SliderPosition(int control) override;
    void SetClientSize(int width, int height) override;
    void PlaceControl(int control, std::optional<int> x, std::optional<int> y, std::optional<int> width,
                      std::optional<int> height) override;
    void OpenWithDesktop(DesktopVerb verb, const char* target) override;
    // Kept for the end of the user's session (WM_ENDSESSION), which ends
    // the process from inside the window procedure.
    void SetSoundStop(std::function<void()> stop) override;
    // Destroys the windows, the class, the keyboard table and the private
    // heap, and returns; main() then ends the process.
    void Close() override;

    // For the tests: the handles the toolkit keeps (null when missing).
    HWND MainWindow() const { return main_; }
    HWND TooltipWindow() const { return tooltip_; }
    HACCEL KeyboardTable() const { return accelerators_; }
    // The DPI the layout and the font are made for now.
    UINT Dpi() const { return dpi_; }

    // Moves the keyboard focus within the active window, as commands 1212
    // (forward) and 1213 (backward) do.
    void MoveFocus(bool forward);

private:
    struct PendingEvent {
        ToolkitEvent event;
        PendingEvent* next;
    };

    static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    HWND Control(int control) const;
    // The control that has the keyboard focus (or holds the window that
    // has it), 0 for none.
    int FocusedControl() const;
    // A 96-dpi length at the present DPI.
    int Scaled(int length) const;
    // Places control `number` at its recorded geometry, scaled.
    void Lay(int number);
    // Takes the control font, the client size and every control to `dpi`;
    // the window's outer top-left corner goes to `corner`.
    void ApplyDpi(UINT dpi, POINT corner);
    // Makes font_ the control font for dpi_.
    void ChooseFont();
    void Queue(ToolkitEvent event);
    // The session ends: the sound stops, everything is closed, and the
    // process ends with 0. Does not return.
    [[noreturn]] void EndForSession();
    HANDLE Heap() const;

    HINSTANCE instance_ = nullptr;
    HANDLE heap_ = nullptr;
    HICON icon_ = nullptr;
    HCURSOR cursor_ = nullptr;
    HFONT font_ = nullptr;  // the control font at dpi_
    HFONT ownFont_ = nullptr;  // font_ when made here, not the stock font
    HFONT retiredFont_ = nullptr;  // the one before, until no control holds it
    UINT systemDpi_ = 96;  // the stock font's DPI
    UINT dpi_ = 96;
    // The layout as the shell last set it, in 96-dpi pixels, so that a DPI
    // change can lay it out anew; index = control number.
    struct Geometry {
        int x, y, width, height;
    };
    Geometry geometry_[kControlCount + 1] = {};
    int clientWidth_ = 0;
    int clientHeight_ = 0;
    // The focused control when the window was last deactivated, 0 for none.
    int focusOnDeactivation_ = 0;
    bool classRegistered_ = false;
    HWND main_ = nullptr;
    HWND tooltip_ = nullptr;
    HACCEL accelerators_ = nullptr;
    std::function<void()> soundStop_;  // the shell's LevelPlayer::End, until Close
    // Events that arose while a message was dispatched, oldest first; the
    // nodes live on the private heap.
    PendingEvent* first_ = nullptr;
    PendingEvent* last_ = nullptr;
};
