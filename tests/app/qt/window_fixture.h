#pragma once
// The real Qt toolkit with the shell's main window and controls, as the
// shell makes them, over a fake sound device.

#include <vector>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include "clip_set.h"
#include "control_table.h"
#include "level_player.h"
#include "qt_toolkit.h"
#include "fake_device.h"
#include "shell.h"

struct WindowFixture {
    testsupport::FakeSoundDevice device;
    LevelPlayer player{device};
    QtToolkit toolkit;
    Shell shell{toolkit, player};
    bool activated = false;

    WindowFixture()
    {
        toolkit.Prepare();
        player.Start();
        for (const LevelClip& clip : ClipSet())
            player.RegisterClip(clip.number, clip.bytes);
        toolkit.OpenMainWindow(kWindowTitle, kClientWidth, kClientHeight);
        CreateControls(shell);
        activated = QTest::qWaitForWindowActive(Window());
        device.log.clear();
    }
    ~WindowFixture()
    {
        player.End();
        toolkit.Close();
    }

    QWidget* Window() const { return toolkit.Widget(0); }
    QWidget* Control(int n) const { return toolkit.Widget(n); }

    // The control with the keyboard focus, 0 for none.
    int Focused() const
    {
        for (int n = 1; n <= kControlCount; ++n)
            if (Control(n) != nullptr && Control(n) == QApplication::focusWidget())
                return n;
        return 0;
    }

    // A key as the user types it: to the focused widget, else the window.
    void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const
    {
        QWidget* target = QApplication::focusWidget();
        QTest::keyClick(target != nullptr ? target : Window(), key, modifiers);
    }

    // A left click where the user would aim: a radio button by its
    // indicator, anything else in its middle.
    void Click(int n) const
    {
        QWidget* w = Control(n);
        const bool radio = n >= kOffControl && n <= kLastLevelControl;
        QTest::mouseClick(w, Qt::LeftButton, {}, radio ? QPoint(7, w->height() / 2) : w->rect().center());
    }

    // Runs what the shell's loop would, for everything that is pending now;
    // returns the events in the order Wait gave them (-1 for a close).
    std::vector<int> RunPending()
    {
        std::vector<int> seen;
        for (std::size_t n = PendingEvents(); n > 0; --n) {
            const ToolkitEvent e = toolkit.Wait();
            if (e.kind == ToolkitEvent::Kind::Close) {
                seen.push_back(-1);
                continue;
            }
            seen.push_back(e.control);
            DispatchControlEvent(shell, e.control);
        }
        return seen;
    }

    // Lets Qt deliver what is posted (the slider's reports), without
    // waiting, then counts the events queued for Wait.
    std::size_t PendingEvents() const
    {
        QCoreApplication::processEvents();
        return toolkit.QueuedEvents();
    }

    int CheckedRadio() const
    {
        int checked = 0;
        for (int n = kOffControl; n <= kLastLevelControl; ++n)
            if (Control(n)->property("checked").toBool())
                checked = checked == 0 ? n : -1;  // -1: more than one
        return checked;
    }
};
