// The shell's real loop (RunProgram) on the Qt toolkit: input arrives while
// Wait blocks, the close request ends it, the end sequence runs in order.

#include <algorithm>

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "stub_opener.h"
#include "window_fixture.h"

namespace {

std::size_t IndexOf(const std::vector<std::string>& log, const std::string& entry)
{
    return static_cast<std::size_t>(std::find(log.begin(), log.end(), entry) - log.begin());
}

}  // namespace

class RunTest : public QObject {
    Q_OBJECT

private slots:
    void levelThenCloseEndsCleanly()
    {
        StubOpener opener;
        testsupport::FakeSoundDevice device;
        LevelPlayer player(device);
        QtToolkit toolkit;
        bool sawWindow = false;
        int focusedAtStart = -1;
        // Runs inside Wait, once the window is up: what the user does.
        QTimer::singleShot(0, [&] {
            QWidget* window = toolkit.Widget(0);
            sawWindow = window != nullptr && window->isVisible();
            focusedAtStart = 0;
            for (int n = 1; n <= 15; ++n)
                if (toolkit.Widget(n) != nullptr && toolkit.Widget(n)->hasFocus())
                    focusedAtStart = n;
            QTest::mouseClick(toolkit.Widget(4), Qt::LeftButton, {}, QPoint(7, 10));
            QTest::mouseClick(toolkit.Widget(12), Qt::LeftButton);
            QTest::mouseClick(toolkit.Widget(6), Qt::LeftButton, {}, QPoint(7, 10));
            window->close();  // the close box
        });

        QCOMPARE(RunProgram(toolkit, player), 0);
        QVERIFY(sawWindow);
        QCOMPARE(focusedAtStart, 0);

        const std::vector<std::string>& log = device.log;
        // The level, then the link stopping it, then the next level.
        const std::size_t play3 = IndexOf(log, "play 3");
        const std::size_t play5 = IndexOf(log, "play 5");
        QVERIFY(play3 < log.size() && play5 < log.size() && play3 < play5);
        QCOMPARE(std::count(log.begin() + play3, log.begin() + play5, "stop 3"), 2);  // link, level
        QVERIFY(!device.overlaps);
        QCOMPARE(opener.WaitForRequests(1).size(), 1u);

        // The end: every clip released, the device closed, the window gone.
        const std::vector<std::string> tail(log.end() - 6, log.end());
        QCOMPARE(tail, (std::vector<std::string>{"release 1", "release 2", "release 3", "release 4",
                                                 "release 5", "close"}));
        QCOMPARE(toolkit.Widget(0), nullptr);
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
    }

    void noSoundDeviceShowsOnlyTheMessage()
    {
        testsupport::FakeSoundDevice device;
        device.openSucceeds = false;
        LevelPlayer player(device);
        QtToolkit toolkit;
        QStringList windows;
        QString caption;
        QTimer::singleShot(0, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible())
                    windows << w->metaObject()->className();
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr)
                return;
            caption = box->windowTitle();
            box->button(QMessageBox::Ok)->click();  // dismissed
        });

        QCOMPARE(RunProgram(toolkit, player), 0);
        QCOMPARE(windows, QStringList{QStringLiteral("QMessageBox")});
        QCOMPARE(caption, QStringLiteral("Fehler"));
        QCOMPARE(device.log, (std::vector<std::string>{"open", "close"}));  // no clip, no window
        QVERIFY(device.buffers.empty());
    }
};

QTEST_MAIN(RunTest)
#include "run_test.moc"
