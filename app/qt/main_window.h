#pragma once
// The program's one top-level window: turns close requests, posted slider
// reports and Tab keys into calls of the handlers its owner gives it.

#include <functional>

#include <QEvent>
#include <QWidget>

#include "toolkit.h"

// What the window hands on, given by its owner (the toolkit) at creation;
// both are called on the program's thread, from inside Qt's event dispatch.
struct MainWindowHandlers {
    std::function<void(ToolkitEvent)> report;  // an event for the shell's Wait
    std::function<void(bool forward)> moveFocus;  // exactly Tab or Shift+Tab
};

class MainWindow final : public QWidget {
public:
    explicit MainWindow(MainWindowHandlers handlers);

    // A slider notification, posted to this window so that it is handled
    // after the notification returns, in queue order with other input.
    static QEvent::Type ControlReportType();
    void PostControlReport(int control);

    // Places the outer frame in the middle of the primary screen, its size
    // first limited to the screen's.
    void CentreOnPrimaryScreen();

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    MainWindowHandlers handlers_;
    bool frameKnown_ = false;
};
