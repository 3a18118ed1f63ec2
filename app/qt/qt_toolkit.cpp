#include "qt_toolkit.h"

#include <cstdlib>
#include <vector>

#include <xcb/xcb.h>

#include <QApplication>
#include <QButtonGroup>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QSlider>

#include "assets/icon.h"
#include "close_signals.h"
#include "controls.h"
#include "focus.h"
#include "launch.h"
#include "main_window.h"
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

bool Set(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Without a reachable display Qt would abort the process; the program then
// has nothing to show, but still ends normally.
bool DisplayAvailable()
{
    if (Set("QT_QPA_PLATFORM") || Set("WAYLAND_DISPLAY"))
        return true;
    if (!Set("DISPLAY"))
        return false;
    // X11 it will be: ask the server once, as Qt would.
    xcb_connection_t* connection = ::xcb_connect(nullptr, nullptr);
    const bool reachable = ::xcb_connection_has_error(connection) == 0;
    ::xcb_disconnect(connection);
    return reachable;
}

bool ValidNumber(int number)
{
    return number >= 1 && number <= 15;
}

}  // namespace

QtToolkit::QtToolkit() = default;

QtToolkit::~QtToolkit()
{
    Close();
}

bool QtToolkit::Prepare()
{
    if (prepared_)
        return true;
    if (QApplication::instance() == nullptr) {
        if (!DisplayAvailable())
            return false;
        application_ = std::make_unique<QApplication>(argc_, argv_);
        // Lets the desktop match the window to the installed entry and icon.
        QGuiApplication::setDesktopFileName(QStringLiteral(LAUTOMAT_APP_ID));
    }
    prepared_ = qobject_cast<QApplication*>(QApplication::instance()) != nullptr;
    if (prepared_ && !closeSignals_) {
        closeSignals_ = std::make_unique<CloseSignals>([this] {
            // A signal during the start-up failure message ends it too.
            if (QWidget* modal = QApplication::activeModalWidget())
                modal->close();
            Report({ToolkitEvent::Kind::Close, 0});
        });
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
    box.exec();
}

bool QtToolkit::OpenMainWindow(const char* title, int clientWidth, int clientHeight)
{
    if (!prepared_ || window_)
        return false;
    window_ = std::make_unique<MainWindow>(*this);
    window_->setWindowTitle(FromWindows1252(title));
    window_->setWindowIcon(ProgramIcon());
    window_->resize(clientWidth, clientHeight);
    window_->CentreOnPrimaryScreen();
    // Shown before any control exists, so no control takes the focus.
    window_->show();
    window_->activateWindow();
    return true;
}

bool QtToolkit::CreateControl(const ControlRow& entry, bool startsGroup)
{
    if (!window_ || !ValidNumber(entry.number) || controls_[entry.number] != nullptr)
        return false;
    const QString text = FromWindows1252(entry.text);
    MainWindow* parent = window_.get();
    const int number = entry.number;
    QWidget* widget = nullptr;
    Qt::FocusPolicy focus = Qt::NoFocus;

    switch (entry.kind) {
    case ControlKind::RadioButton: {
        auto* button = new LevelRadioButton(text, parent);
        if (startsGroup || radioGroup_ == nullptr)
            radioGroup_ = new QButtonGroup(parent);  // exclusive: one selected at most
        radioGroup_->addButton(button);
        QObject::connect(button, &QAbstractButton::clicked, parent, [this, number] {
            Report({ToolkitEvent::Kind::Control, number});
        });
        widget = button;
        focus = Qt::ClickFocus;
        break;
    }
    case ControlKind::PushButton: {
        auto* button = new LeftAlignedButton(text, parent);
        button->setAutoDefault(false);
        QObject::connect(button, &QAbstractButton::clicked, parent, [this, number] {
            Report({ToolkitEvent::Kind::Control, number});
        });
        widget = button;
        focus = Qt::ClickFocus;
        break;
    }
    case ControlKind::GroupBox:
        widget = new QGroupBox(text, parent);
        break;
    case ControlKind::StaticText: {
        auto* label = new QLabel(text, parent);
        label->setTextFormat(Qt::PlainText);
        // One line at the top left; a text too long for the room is cut off.
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        widget = label;
        break;
    }
    case ControlKind::Slider: {
        auto* slider = new QSlider(Qt::Horizontal, parent);
        slider->setTickPosition(QSlider::TicksBelow);
        slider->setTickInterval(1);
        slider->setSingleStep(1);
        slider->setPageStep(1);
        // Every notification, each drag step, key and the end of a move,
        // becomes one report, posted so it is handled after it returns.
        QObject::connect(slider, &QAbstractSlider::actionTriggered, parent,
                         [parent, number](int) { parent->PostControlReport(number); });
        QObject::connect(slider, &QAbstractSlider::sliderReleased, parent,
                         [parent, number] { parent->PostControlReport(number); });
        widget = slider;
        focus = Qt::ClickFocus;
        break;
    }
    }
    // Any kind but a radio button ends the run of a radio group.
    if (entry.kind != ControlKind::RadioButton)
        radioGroup_ = nullptr;

    // Tab is the toolkit's own (MoveFocus); Qt's tab chain must not see a
    // control, or it would focus the first one when the window activates.
    widget->setFocusPolicy(focus);
    widget->installEventFilter(parent);
    widget->setGeometry(entry.x, entry.y, entry.width, entry.height);
    widget->show();
    controls_[number] = widget;
    tabStop_[number] = entry.tabStop;
    return true;
}

void QtToolkit::SetSliderRange(int control, int minimum, int maximum)
{
    if (auto* slider = qobject_cast<QSlider*>(Widget(control)))
        slider->setRange(minimum, maximum);
}

void QtToolkit::SetSliderPosition(int control, int position)
{
    // Clamped to the range; a program's own setting sends no report.
    if (auto* slider = qobject_cast<QSlider*>(Widget(control)))
        slider->setValue(position);
}

void QtToolkit::SetTooltip(int control, const char* text)
{
    if (!ValidNumber(control))
        return;
    if (QWidget* widget = controls_[control])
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
    if (!ValidNumber(control) || controls_[control] == nullptr)
        return;
    QWidget* widget = controls_[control];
    const QRect now = widget->geometry();  // in the main window's client coordinates
    widget->setGeometry(x.value_or(now.x()), y.value_or(now.y()), width.value_or(now.width()),
                        height.value_or(now.height()));
}

void QtToolkit::OpenWithDesktop(DesktopVerb, const char* target)
{
    // Both requests go to the desktop's opener; a failure shows nothing.
    if (target != nullptr)
        LaunchDetached("xdg-open", target);
}

void QtToolkit::Close()
{
    events_.clear();
    controls_.fill(nullptr);
    tabStop_.fill(false);
    radioGroup_ = nullptr;
    window_.reset();  // the controls go with it
    closeSignals_.reset();
    application_.reset();
    prepared_ = false;
}

QWidget* QtToolkit::Widget(int number) const
{
    if (number == 0)
        return window_.get();
    return ValidNumber(number) ? controls_[number] : nullptr;
}

void QtToolkit::Report(ToolkitEvent event)
{
    events_.push_back(event);
}

void QtToolkit::MoveFocus(bool forward)
{
    std::vector<int> candidates;
    int current = 0;
    const QWidget* focused = QApplication::focusWidget();
    for (int n = 1; n < kControlSlots; ++n) {
        QWidget* widget = controls_[n];
        if (widget == nullptr)
            continue;
        if (tabStop_[n] && widget->isEnabled() && widget->isVisible())
            candidates.push_back(n);
        if (focused != nullptr && (widget == focused || widget->isAncestorOf(focused)))
            current = n;
    }
    const int target = FocusTarget(candidates, current, forward);
    if (target != 0)
        controls_[target]->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

WindowToolkit& PlatformToolkit()
{
    static QtToolkit toolkit;
    return toolkit;
}
