#pragma once
// The program's one top-level window: turns close requests, posted slider
// reports and Tab keys into calls on the toolkit.

#include <QEvent>
#include <QWidget>

class QtToolkit;

class MainWindow final : public QWidget {
public:
    explicit MainWindow(QtToolkit& toolkit);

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
    QtToolkit& toolkit_;
    bool frameKnown_ = false;
};
