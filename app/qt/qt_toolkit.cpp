#include "qt_toolkit.h"

#include <future>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fontconfig/fontconfig.h>
#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QButtonGroup>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QSlider>

#include "controls.h"
#include "display_check.h"
#include "focus.h"
#include "icon.h"
#include "launch.h"
#include "main_window.h"
#include "process_end.h"
#include "product.h"
#include "text.h"

namespace {

QIcon ProgramIcon()
{
    QImage image(kIconSide, kIconSide, QImage::Format_ARGB32);
    for (int y = 0; y < kIconSide; ++y) {
        for (int x = 0; x < kIconSide; ++x) {
            const IconColour& c = kIconPalette[IconPixel(x, y)];
            image.setPixel(x, y, qRgba(c.r, c.g, c.b, IconOpaque(x, y) ? 255 : 0));
        }
    }
    return QIcon(QPixmap::fromImage(image));
}

// The first text Qt lays out waits for fontconfig to read its configuration
// and caches (about 5 ms); read on a thread of its own, that overlaps the
// making of the application object. Qt's own later FcInit finds it
// done; fontconfig is safe to start from two threads. Detached, so that a
// signal's end while it is done but not yet waited for leaves no thread
// behind that was never joined; the future says when it is done.
std::future<void> ReadFontConfiguration()
{
    std::packaged_task<void()> read([] { ::FcInit(); });
    std::future<void> done = read.get_future();
    try {
        std::thread(std::move(read)).detach();
    } catch (const std::system_error&) {
        return {};  // no thread to spare: Qt reads it itself, a little later
    }
    return done;
}

bool ValidNumber(int number)
{
    return number >= 1 && number <= kControlCount;
}

}  // namespace

// Another client destroying the main window (xdotool windowclose, a broken
// window manager) leaves the program with nothing to show: that is a close
// request. Only X reports it; a Wayland compositor can only disconnect us.
class DestroyedWindowFilter final : public QAbstractNativeEventFilter {
public:
    explicit DestroyedWindowFilter(QtToolkit& toolkit) : toolkit_(toolkit) {}

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) == XCB_DESTROY_NOTIFY) {
            const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
            toolkit_.WindowDestroyed(destroyed->window);
        }
        return false;  // Qt sees it too
    }

private:
    QtToolkit& toolkit_;
};

QtToolkit::QtToolkit() = default;

QtToolkit::~QtToolkit()
{
    Close();
}

void QtToolkit::FindDisplay()
{
    if (displayFound_)
        return;
    platform_ = UsableDisplayPlatform();
    displayFound_ = true;
    // Only a program that shows a window asks the bus.
    if (!platform_.empty())
        LeaveOutMuteSessionBus();
}

bool QtToolkit::Prepare()
{
    if (prepared_)
        return true;
    if (QApplication::instance() == nullptr) {
        FindDisplay();
        if (platform_.empty()) {
            ReapDisplayChecks();
            return false;
        }
        const std::future<void> fonts = ReadFontConfiguration();
        // Named on Qt's command line rather than in the environment, so that
        // programs the links start keep the desktop's own choice.
        argv_ = {programName_, platformOption_, platform_.data(), nullptr};
        argc_ = 3;
        application_ = std::make_unique<QApplication>(argc_, argv_.data());
        // Lets the desktop match the window to the installed entry and icon.
        QGuiApplication::setDesktopFileName(QStringLiteral(LAUTOMAT_APP_ID));
        ReapDisplayChecks();
        if (fonts.valid())
            fonts.wait();  // before any text is laid out
    }
    prepared_ = qobject_cast<QApplication*>(QApplication::instance()) != nullptr;
    if (prepared_) {
        endRequests_ = std::make_unique<EndRequests>([this] { CloseRequested(); });
        destroyedFilter_ = std::make_unique<DestroyedWindowFilter>(*this);
        QCoreApplication::instance()->installNativeEventFilter(destroyedFilter_.get());
    }
    return prepared_;
}

void QtToolkit::ShowMessage(const char* caption, const char* text)
{
    if (!prepared_)
        return;
    // Owned by the program's active window if it has one, else by none.
    QMessageBox box(QMessageBox::NoIcon, FromWindows1252(caption), FromWindows1252(text), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    boxId_ = box.winId();  // made now, so that its loss is known at once
    box.exec();
    boxId_ = 0;
}

bool QtToolkit::OpenMainWindow(const char* title, int clientWidth, int clientHeight)
{
    if (!prepared_ || window_)
        return false;
    window_ = std::make_unique<MainWindow>(MainWindowHandlers{[this](ToolkitEvent event) { Report(event); },
                                                              [this](bool forward) { MoveFocus(forward); }});
    window_->setWindowTitle(FromWindows1252(title));
    window_->setWindowIcon(ProgramIcon());
    window_->resize(clientWidth, clientHeight);
    window_->CentreOnPrimaryScreen();
    // Shown before any control exists, so no control takes the focus.
    window_->show();
    window_->activateWindow();
    windowId_ = window_->winId();
    return true;
}

QWidget* QtToolkit::MakeRadioButton(const QString& text, int number, bool startsGroup)
{
    // Each run of radio buttons is one group and lies in a panel of its own,
    // a child of the main window.
    if (startsGroup || radioGroup_ == nullptr) {
        radioGroup_ = new QButtonGroup(window_.get());  // exclusive: one selected at most
        radioPanel_ = new RadioPanel(window_.get());
        radioPanel_->show();
    }
    auto* button = new LevelRadioButton(text, radioPanel_);
    radioGroup_->addButton(button);
    QObject::connect(button, &QAbstractButton::clicked, window_.get(), [this, number] {
        Report({ToolkitEvent::Kind::Control, number});
    });
    // Tab is the toolkit's own (MoveFocus); Qt's tab chain must not see a
    // control, or it would focus the first one when the window activates.
    button->setFocusPolicy(Qt::ClickFocus);
    return button;
}

QWidget* QtToolkit::MakePushButton(const QString& text, int number, QWidget* parent)
{
    auto* button = new LeftAlignedButton(text, parent);
    button->setAutoDefault(false);
    QObject::connect(button, &QAbstractButton::clicked, window_.get(), [this, number] {
        Report({ToolkitEvent::Kind::Control, number});
    });
    button->setFocusPolicy(Qt::ClickFocus);
    return button;
}

QWidget* QtToolkit::MakeGroupBox(const QString& text, QWidget* parent)
{
    auto* box = new QGroupBox(text, parent);
    box->setFocusPolicy(Qt::NoFocus);
    return box;
}

QWidget* QtToolkit::MakeStaticText(const QString& text, QWidget* parent)
{
    return new StaticText(text, parent);
}

QWidget* QtToolkit::MakeSlider(int number, QWidget* previous, QWidget* container)
{
    MainWindow* window = window_.get();
    auto* slider = new QSlider(Qt::Horizontal, container);
    slider->setTickPosition(QSlider::TicksBelow);
    slider->setTickInterval(1);
    slider->setSingleStep(1);
    slider->setPageStep(1);
    // Every movement becomes one report, posted so it is handled after the
    // notification returns: each drag step, key, and an assistive tool's
    // setValue (which triggers no action) through valueChanged; an action
    // that leaves the value as it was (End at the end) by itself, as the
    // end of a drag does. The program's own settings are blocked.
    QObject::connect(slider, &QAbstractSlider::valueChanged, window,
                     [window, number](int) { window->PostControlReport(number); });
    QObject::connect(slider, &QAbstractSlider::actionTriggered, window, [slider, window, number](int) {
        // The position already holds the action's result; the value
        // follows it right after, with valueChanged when they differ.
        if (slider->sliderPosition() == slider->value())
            window->PostControlReport(number);
    });
    QObject::connect(slider, &QAbstractSlider::sliderReleased, window,
                     [window, number] { window->PostControlReport(number); });
    slider->setFocusPolicy(Qt::ClickFocus);
    // A slider has no text of its own: screen readers name it by the static
    // text made just before it, as Windows does for a trackbar.
    if (auto* label = qobject_cast<QLabel*>(previous))
        label->setBuddy(slider);
    return slider;
}

bool QtToolkit::CreateControl(const ControlRow& entry, bool startsGroup)
{
    if (!window_ || !ValidNumber(entry.number) || controls_[entry.number] != nullptr)
        return false;
    const QString text = FromWindows1252(entry.text);
    const int number = entry.number;
    const QRect client(entry.x, entry.y, entry.width, entry.height);
    QWidget* container = ContainerFor(client);
    QWidget* widget = nullptr;
    switch (entry.kind) {
    case ControlKind::RadioButton:
        widget = MakeRadioButton(text, number, startsGroup);
        break;
    case ControlKind::PushButton:
        widget = MakePushButton(text, number, container);
        break;
    case ControlKind::GroupBox:
        widget = MakeGroupBox(text, container);
        break;
    case ControlKind::StaticText:
        widget = MakeStaticText(text, container);
        break;
    case ControlKind::Slider:
        widget = MakeSlider(number, controls_[number - 1], container);
        break;
    }
    // Any kind but a radio button ends the run of a radio group.
    if (entry.kind != ControlKind::RadioButton) {
        radioGroup_ = nullptr;
        radioPanel_ = nullptr;
    }

    widget->installEventFilter(window_.get());
    controls_[number] = widget;
    SetClientGeometry(widget, client);
    widget->show();
    return true;
}

void QtToolkit::SetSliderRange(int control, int minimum, int maximum)
{
    // The value clamped into the new range is the program's doing: no report.
    if (auto* slider = qobject_cast<QSlider*>(Widget(control))) {
        const QSignalBlocker quiet(slider);
        slider->setRange(minimum, maximum);
    }
}

void QtToolkit::SetSliderPosition(int control, int position)
{
    // Clamped to the range; a program's own setting sends no report.
    if (auto* slider = qobject_cast<QSlider*>(Widget(control))) {
        const QSignalBlocker quiet(slider);
        slider->setValue(position);
    }
}

void QtToolkit::SetTooltip(int control, const char* text)
{
    if (QWidget* widget = Control(control))
        widget->setToolTip(FromWindows1252(text));
}

ToolkitEvent QtToolkit::Wait()
{
    while (events_.empty()) {
        // Nothing could ever report without a window.
        if (!window_)
            return {ToolkitEvent::Kind::Close, 0};
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    const ToolkitEvent event = events_.front();
    events_.pop_front();
    return event;
}

int QtToolkit::SliderPosition(int control)
{
    if (auto* slider = qobject_cast<QSlider*>(Widget(control)))
        return slider->value();
    return 0;
}

void QtToolkit::SetClientSize(int width, int height)
{
    // resize() keeps the window's position; the frame's corner stays put.
    if (window_)
        window_->resize(width, height);
}

void QtToolkit::PlaceControl(int control, std::optional<int> x, std::optional<int> y,
                             std::optional<int> width, std::optional<int> height)
{
    QWidget* widget = Control(control);
    if (widget == nullptr)
        return;
    const QRect now = ClientGeometry(control);
    SetClientGeometry(widget, QRect(x.value_or(now.x()), y.value_or(now.y()), width.value_or(now.width()),
                                    height.value_or(now.height())));
}

QRect QtToolkit::ClientGeometry(int control) const
{
    const QWidget* widget = Control(control);
    if (widget == nullptr)
        return {};
    return widget->geometry().translated(ClientOrigin(widget->parentWidget()));
}

QWidget* QtToolkit::ContainerFor(const QRect& client) const
{
    for (int n = kControlCount; n >= 1; --n) {
        if (qobject_cast<QGroupBox*>(controls_[n]) != nullptr && ClientGeometry(n).contains(client))
            return controls_[n];
    }
    return window_.get();
}

QPoint QtToolkit::ClientOrigin(const QWidget* parent) const
{
    if (parent == nullptr || parent == window_.get())
        return {};
    return parent->mapTo(window_.get(), QPoint(0, 0));
}

void QtToolkit::SetClientGeometry(QWidget* widget, const QRect& client)
{
    auto* panel = dynamic_cast<RadioPanel*>(widget->parentWidget());
    if (panel == nullptr) {
        widget->setGeometry(client.translated(-ClientOrigin(widget->parentWidget())));
        return;
    }
    // The panel spans its buttons exactly; each keeps its client place.
    std::vector<std::pair<QWidget*, QRect>> buttons;
    QRect span;
    for (QWidget* button : panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const QRect place = button == widget ? client : button->geometry().translated(panel->pos());
        buttons.emplace_back(button, place);
        span |= place;
    }
    panel->setGeometry(span);
    for (const auto& [button, place] : buttons)
        button->setGeometry(place.translated(-span.topLeft()));
}

void QtToolkit::OpenWithDesktop(DesktopVerb, const char* target)
{
    // Both requests go to the desktop's opener; a failure shows nothing.
    if (target != nullptr)
        LaunchDetached("xdg-open", target);
}

void QtToolkit::SetSoundStop(std::function<void()> stop)
{
    ::SetSoundStop(std::move(stop));
}

void QtToolkit::Close()
{
    // The shell has stopped the sound; what stops it may go with the shell.
    ::SetSoundStop(nullptr);
    if (destroyedFilter_ && QCoreApplication::instance() != nullptr)
        QCoreApplication::instance()->removeNativeEventFilter(destroyedFilter_.get());
    destroyedFilter_.reset();
    windowId_ = 0;
    events_.clear();
    controls_.fill(nullptr);
    radioGroup_ = nullptr;
    radioPanel_ = nullptr;
    window_.reset();  // the controls go with it
    endRequests_.reset();
    application_.reset();
    prepared_ = false;
}

QWidget* QtToolkit::Widget(int number) const
{
    return number == 0 ? window_.get() : Control(number);
}

QWidget* QtToolkit::Control(int number) const
{
    return ValidNumber(number) ? controls_[number] : nullptr;
}

void QtToolkit::Report(ToolkitEvent event)
{
    events_.push_back(event);
}

void QtToolkit::WindowDestroyed(WId window)
{
    if ((window_ && windowId_ != 0 && window == windowId_) || (boxId_ != 0 && window == boxId_))
        CloseRequested();
}

void QtToolkit::CloseRequested()
{
    if (QWidget* modal = QApplication::activeModalWidget())
        modal->close();
    Report({ToolkitEvent::Kind::Close, 0});
}

void QtToolkit::MoveFocus(bool forward)
{
    // The tab stops are the table's, as on every platform (focus.h).
    const std::vector<int> candidates = FocusCandidates(ControlTable, [this](int number) {
        const QWidget* widget = Control(number);
        return widget != nullptr && widget->isEnabled() && widget->isVisible();
    });
    // The control that has the focus, or holds the widget that has it.
    int current = 0;
    if (const QWidget* focused = QApplication::focusWidget()) {
        for (int n = 1; n <= kControlCount; ++n) {
            const QWidget* widget = controls_[n];
            if (widget != nullptr && (widget == focused || widget->isAncestorOf(focused)))
                current = n;
        }
    }
    const int target = FocusTarget(candidates, current, forward);
    if (target != 0)
        controls_[target]->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

WindowToolkit& PlatformToolkit()
{
    static QtToolkit toolkit;
    // After the toolkit, so that an exit from under the loop ends the
    // process before the toolkit's destructor could touch a broken Qt.
    // The display is found while this is the process's only thread: the
    // check forks, and the child must find no lock held by another thread
    // (a sanitizer's allocator is not safe across fork). The program's
    // other threads come after it.
    static const bool ending = (InstallProcessEnd(), toolkit.FindDisplay(), true);
    static_cast<void>(ending);
    return toolkit;
}
