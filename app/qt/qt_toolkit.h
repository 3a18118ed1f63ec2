#pragma once
// The window toolkit on Qt 6 Widgets: the main window and its controls,
// addressed by number, their reports turned into the shell's events.

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include <QWidget>

#include "control_table.h"
#include "toolkit.h"

class QApplication;
class QButtonGroup;
class QString;
class MainWindow;
class EndRequests;
class DestroyedWindowFilter;

class QtToolkit final : public WindowToolkit {
public:
    QtToolkit();
    ~QtToolkit() override;
    QtToolkit(const QtToolkit&) = delete;
    QtToolkit& operator=(const QtToolkit&) = delete;

    // Program thread, before any other thread of the process exists (see
    // PlatformToolkit): which display platform Qt can use, asked of each
    // display (display_check.h). Prepare asks itself when it has not been.
    void FindDisplay();
    bool Prepare() override;
    void ShowMessage(const char* caption, const char* text) override;
    bool OpenMainWindow(const char* title, int clientWidth, int clientHeight) override;
    bool CreateControl(const ControlRow& entry, bool startsGroup) override;
    void SetSliderRange(int control, int minimum, int maximum) override;
    void SetSliderPosition(int control, int position) override;
    void SetTooltip(int control, const char* text) override;
    ToolkitEvent Wait() override;
    int SliderPosition(int control) override;
    void SetClientSize(int width, int height) override;
    void PlaceControl(int control, std::optional<int> x, std::optional<int> y, std::optional<int> width,
                      std::optional<int> height) override;
    void OpenWithDesktop(DesktopVerb verb, const char* target) override;
    void SetSoundStop(std::function<void()> stop) override;
    void Close() override;

    // The main window (0) or a control (1 to 15); null when it does not
    // exist. The toolkit keeps ownership. For this layer's tests.
    QWidget* Widget(int number) const;

    // A control's place and size in the main window's client area, whatever
    // widget holds it (a group box, a radio panel); empty when it does not
    // exist. For this layer's tests.
    QRect ClientGeometry(int control) const;

    // How many events are queued for Wait now. For this layer's tests.
    std::size_t QueuedEvents() const { return events_.size(); }

    // Called by the native event filter, on the program's thread, when
    // another client has destroyed an X window: the loss of the main window
    // or of the message box is a close request.
    void WindowDestroyed(WId window);

    // A signal or a destroyed window, on the program's thread: the message
    // box, if up, is dismissed, and Wait returns a close request.
    void CloseRequested();

private:
    // Queue an event for Wait; move the keyboard focus for Tab (forward) or
    // Shift+Tab. Program's thread; the main window's handlers.
    void Report(ToolkitEvent event);
    void MoveFocus(bool forward);

    // A control (1 to 15), null when it does not exist.
    QWidget* Control(int number) const;

    // One maker per control kind; each makes a child of `parent` (a radio
    // button: of its run's panel) and returns it.
    QWidget* MakeRadioButton(const QString& text, int number, bool startsGroup);
    QWidget* MakePushButton(const QString& text, int number, QWidget* parent);
    QWidget* MakeGroupBox(const QString& text, QWidget* parent);
    QWidget* MakeStaticText(const QString& text, QWidget* parent);
    QWidget* MakeSlider(int number, QWidget* previous, QWidget* parent);

    // The widget a new control at `client` goes into, so that the
    // accessibility tree nests what the window shows nested: the last group
    // box made that encloses it, else the main window. Nothing moves on
    // the screen by it.
    QWidget* ContainerFor(const QRect& client) const;
    // Where `parent`'s (0, 0) lies in the main window's client area.
    QPoint ClientOrigin(const QWidget* parent) const;
    // Gives `widget` the rectangle `client` in client coordinates; a radio
    // panel then shrinks or grows to just hold its buttons.
    void SetClientGeometry(QWidget* widget, const QRect& client);

    // QApplication keeps a reference to argc and argv; they live as long as
    // the toolkit. The platform is the one the display check found.
    int argc_ = 1;
    char programName_[9] = "lautomat";
    char platformOption_[10] = "-platform";
    std::string platform_;  // empty: no display answers
    bool displayFound_ = false;  // FindDisplay has run
    std::array<char*, 4> argv_{programName_, nullptr, nullptr, nullptr};

    std::unique_ptr<QApplication> application_;  // only when this toolkit made it
    std::unique_ptr<EndRequests> endRequests_;
    std::unique_ptr<DestroyedWindowFilter> destroyedFilter_;
    bool prepared_ = false;
    std::unique_ptr<MainWindow> window_;
    WId windowId_ = 0;  // the main window's native id, once shown
    WId boxId_ = 0;  // the message box's native id while it is up
    // Index = control number, 0 unused; children of window_.
    std::array<QWidget*, kControlCount + 1> controls_{};
    QButtonGroup* radioGroup_ = nullptr;  // the run of radio buttons being made
    QWidget* radioPanel_ = nullptr;  // and the panel that holds them
    std::deque<ToolkitEvent> events_;
};
