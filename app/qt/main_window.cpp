#include "main_window.h"

#include <algorithm>
#include <utility>

#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

#include "controls.h"

namespace {

class ControlReport final : public QEvent {
public:
    explicit ControlReport(int control) : QEvent(MainWindow::ControlReportType()), control(control) {}
    const int control;
};

// Qt gives a plain top-level widget the role of a client area ("filler"
// on the accessibility bus); a screen reader should find a window, a frame
// with the title as its name.
QAccessibleInterface* AccessibleMainWindow(const QString&, QObject* object)
{
    if (auto* window = dynamic_cast<MainWindow*>(object))
        return new QAccessibleWidget(window, QAccessible::Window);
    return nullptr;
}

}  // namespace

MainWindow::MainWindow(MainWindowHandlers handlers) : handlers_(std::move(handlers))
{
    static const bool accessible = (QAccessible::installFactory(&AccessibleMainWindow),
                                    QAccessible::installFactory(&AccessibleControl), true);
    static_cast<void>(accessible);
    // Caption with title, system menu and close box; no minimise or
    // maximise box. The sizing border stays: the size is not fixed.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setAttribute(Qt::WA_AlwaysShowToolTips);
    installEventFilter(this);  // Tab while no control has the focus
}

QEvent::Type MainWindow::ControlReportType()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

void MainWindow::PostControlReport(int control)
{
    QCoreApplication::postEvent(this, new ControlReport(control));
}

void MainWindow::CentreOnPrimaryScreen()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    const QRect area = screen->geometry();
    const QSize frame = frameGeometry().size();
    const int width = std::min(frame.width(), area.width());
    const int height = std::min(frame.height(), area.height());
    move(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2);
}

bool MainWindow::event(QEvent* event)
{
    if (event->type() == ControlReportType()) {
        handlers_.report({ToolkitEvent::Kind::Control, static_cast<const ControlReport*>(event)->control});
        return true;
    }
    const bool handled = QWidget::event(event);
    // The window manager's frame is known only once the window is mapped;
    // centre the outer frame again as soon as it is.
    if (!frameKnown_ && isVisible() && frameGeometry().size() != size()) {
        frameKnown_ = true;
        CentreOnPrimaryScreen();
    }
    return handled;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // A close request destroys nothing by itself; the shell decides.
    event->ignore();
    handlers_.report({ToolkitEvent::Kind::Close, 0});
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<const QKeyEvent*>(event);
        const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
        // Exactly Tab, or exactly Shift+Tab (which X reports as Backtab).
        if (key->key() == Qt::Key_Tab && modifiers == Qt::NoModifier) {
            handlers_.moveFocus(true);
            return true;
        }
        if ((key->key() == Qt::Key_Backtab || key->key() == Qt::Key_Tab) && modifiers == Qt::ShiftModifier) {
            handlers_.moveFocus(false);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool MainWindow::focusNextPrevChild(bool)
{
    // moveFocus does; Qt's own tab chain moves nothing.
    return true;
}
