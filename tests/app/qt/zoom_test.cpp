// The zoom slider driven by real key and mouse input on the Qt toolkit,
// through the shell's dispatch; geometry checked to the pixel.

#include <functional>
#include <memory>

#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>

#include "layout_table.h"
#include "window_fixture.h"

namespace {

// Start rectangles at slider position 10, with control n at index n - 1. They are written out
// apart from the control table, so a changed entry there shows up as a mismatch. The slider is
// left out because it never moves.
const QRect kBase[14] = {
    {20, 40, 120, 20},  {20, 60, 120, 20},   {20, 80, 120, 20},   {20, 100, 120, 20}, {20, 120, 120, 20},
    {20, 140, 120, 20}, {150, 10, 242, 150}, {160, 30, 222, 18},  {160, 48, 222, 18}, {160, 66, 222, 18},
    {160, 84, 222, 18}, {160, 110, 222, 20}, {160, 130, 222, 20}, {65, 10, 75, 20},
};

using testsupport::ScaledLength;

struct Layout {
    QSize client;
    std::array<QRect, kControlCount> controls;  // index = number - 1
    bool operator==(const Layout&) const = default;
};

Layout ExpectedLayout(int p)
{
    Layout l{{ScaledLength(400, p), ScaledLength(168, p)}, {}};
    for (int i = 0; i < kSliderLabelControl - 1; ++i) {  // controls 1 to 13 scale whole
        const QRect& b = kBase[i];
        l.controls[i] = QRect(ScaledLength(b.x(), p), ScaledLength(b.y(), p), ScaledLength(b.width(), p),
                              ScaledLength(b.height(), p));
    }
    l.controls[kSliderLabelControl - 1] = QRect(65, 10, ScaledLength(75, p), 20);  // widens to the right only
    l.controls[kSliderControl - 1] = QRect(15, 10, 50, 20);  // the slider never moves
    return l;
}

Layout Measured(const WindowFixture& f)
{
    Layout l{f.Window()->size(), {}};
    for (int n = 1; n <= kControlCount; ++n)
        l.controls[n - 1] = f.toolkit.ClientGeometry(n);
    return l;
}

// QCOMPARE prints layouts that differ.
char* toString(const Layout& l)
{
    QString s = QStringLiteral("client %1x%2;").arg(l.client.width()).arg(l.client.height());
    for (int n = 1; n <= kControlCount; ++n) {
        const QRect& r = l.controls[n - 1];
        s += QStringLiteral(" %1:(%2,%3 %4x%5)").arg(n).arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    }
    return qstrdup(s.toUtf8().constData());
}

}  // namespace

class ZoomTest : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowFixture> f;

    QSlider* Slider() const { return qobject_cast<QSlider*>(f->Control(kSliderControl)); }

    // Focuses the slider the way a user would (Shift+Tab from the start).
    void FocusSlider()
    {
        f->Press(Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(f->Focused(), kSliderControl);
    }

private slots:
    void init()
    {
        f = std::make_unique<WindowFixture>();
        QVERIFY(f->activated);
    }
    void cleanup() { f.reset(); }

    void layoutForEachPosition_data()
    {
        QTest::addColumn<int>("position");
        for (int p = 10; p <= 15; ++p)
            QTest::addRow("%d", p) << p;
    }
    void layoutForEachPosition()
    {
        QFETCH(int, position);
        const QPoint corner = f->Window()->frameGeometry().topLeft();
        FocusSlider();
        f->Press(Qt::Key_End);
        for (int p = 15; p > position; --p)
            f->Press(Qt::Key_Left);
        QCOMPARE(Slider()->value(), position);
        f->RunPending();

        QCOMPARE(f->shell.zoomFactor, position / 10.0);
        QCOMPARE(Measured(*f), ExpectedLayout(position));
        QCOMPARE(f->Window()->frameGeometry().topLeft(), corner);

        // The cases that catch a wrong rounding or a moving label.
        const int labelWidth[] = {75, 82, 90, 98, 105, 112};
        const int labelRight[] = {140, 147, 155, 163, 170, 177};
        const QRect label = f->toolkit.ClientGeometry(14);
        QCOMPARE(label.width(), labelWidth[position - 10]);
        QCOMPARE(label.x() + label.width(), labelRight[position - 10]);
        QCOMPARE(f->Control(7)->y(), position);  // the group box's top edge is 10 * s
        // The levels' panel spans them exactly at every size.
        const QRect levels = f->toolkit.ClientGeometry(1) | f->toolkit.ClientGeometry(6);
        QCOMPARE(f->Control(1)->parentWidget()->geometry(), levels);
    }

    void backAtTenIsTheStartLayout()
    {
        const Layout start = Measured(*f);
        QCOMPARE(start, ExpectedLayout(10));
        FocusSlider();
        // The slider passes 11, 15 and 14 before it returns to 10. Scaling each time from the last
        // rounded size instead of the base sizes would leave errors behind, and the final
        // comparison would find them.
        for (Qt::Key key : {Qt::Key_Right, Qt::Key_End, Qt::Key_Left, Qt::Key_Home}) {
            f->Press(key);
            f->RunPending();
        }
        QCOMPARE(Slider()->value(), 10);
        QCOMPARE(Measured(*f), start);
    }

    void samePositionTwiceSameLayout()
    {
        FocusSlider();
        f->Press(Qt::Key_End);
        QCOMPARE(f->RunPending(), std::vector<int>{kSliderControl});
        const Layout once = Measured(*f);
        f->Press(Qt::Key_End);  // at the end already: reported all the same
        QCOMPARE(f->RunPending(), std::vector<int>{kSliderControl});
        QCOMPARE(Measured(*f), once);
        QCOMPARE(once, ExpectedLayout(15));
    }

    void borderResizeThenSliderEvent()
    {
        FocusSlider();
        f->Press(Qt::Key_Right);
        f->RunPending();
        f->Window()->resize(230, 120);  // the user drags the border
        QCOMPARE(f->Window()->size(), QSize(230, 120));
        // Only the controls are compared, since the client area now has the dragged size and not
        // that of position 11.
        QCOMPARE(Measured(*f).controls, ExpectedLayout(11).controls);
        f->Press(Qt::Key_Right);
        f->RunPending();
        // The next slider event sets the client area again from the base size, 480 by 202 at
        // position 12, whatever the user had dragged it to.
        QCOMPARE(Measured(*f), ExpectedLayout(12));
    }

    void notificationsAreQueuedOneEach()
    {
        FocusSlider();
        const QSize before = f->Window()->size();
        f->Press(Qt::Key_Right);
        f->Press(Qt::Key_Right);
        f->Press(Qt::Key_Right);
        // Posted, not handled inside the notification: nothing queued or resized yet.
        QCOMPARE(f->toolkit.QueuedEvents(), 0u);
        QCOMPARE(f->Window()->size(), before);
        QCOMPARE(f->PendingEvents(), 3u);

        // Each is handled with the position at handling time: 13 from the first on.
        for (int i = 0; i < 3; ++i) {
            const ToolkitEvent e = f->toolkit.Wait();
            QCOMPARE(e.control, kSliderControl);
            DispatchControlEvent(f->shell, e.control);
            QCOMPARE(Measured(*f), ExpectedLayout(13));
        }
    }

    // Each movement reports once, whoever moves the slider: an assistive
    // tool sets the value or triggers an action, the user presses a key.
    // Nothing that leaves the value reports, but a key or action does.
    void everyMovementReportsOnce()
    {
        QSlider* slider = Slider();
        struct Step {
            const char* what;
            std::function<void()> act;
            std::vector<int> reports;
            int position;
        } steps[] = {
            {"set 15", [&] { slider->setValue(15); }, {kSliderControl}, 15},
            {"set 15 again", [&] { slider->setValue(15); }, {}, 15},
            {"decrease",
             [&] { slider->triggerAction(QAbstractSlider::SliderSingleStepSub); },
             {kSliderControl},
             14},
            {"program's own position", [&] { f->toolkit.SetSliderPosition(kSliderControl, 10); }, {}, 10},
            {"program's own range", [&] { f->toolkit.SetSliderRange(kSliderControl, 12, 15); }, {}, 12},
            {"Right", [&] { FocusSlider(), f->Press(Qt::Key_Right); }, {kSliderControl}, 13},
            {"End", [&] { f->Press(Qt::Key_End); }, {kSliderControl}, 15},
            {"End at the end", [&] { f->Press(Qt::Key_End); }, {kSliderControl}, 15},
            {"set 10 below the range", [&] { slider->setValue(10); }, {kSliderControl}, 12},
        };
        for (const Step& s : steps) {
            s.act();
            QCOMPARE(slider->value(), s.position);
            QVERIFY2(f->RunPending() == s.reports, s.what);
            if (!s.reports.empty())
                QVERIFY2(Measured(*f) == ExpectedLayout(s.position), s.what);
        }
    }

    void dragReportsEveryStep()
    {
        QSlider* slider = Slider();
        QStyleOptionSlider option;
        option.initFrom(slider);
        option.orientation = slider->orientation();
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.sliderPosition = slider->sliderPosition();
        option.sliderValue = slider->value();
        option.tickPosition = slider->tickPosition();
        option.tickInterval = slider->tickInterval();
        const QRect handle =
            slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
        QPoint at = handle.center();
        QTest::mousePress(slider, Qt::LeftButton, {}, at);
        for (int step = 0; step < 8; ++step) {
            at.rx() += 6;
            QTest::mouseMove(slider, at);
        }
        QTest::mouseRelease(slider, Qt::LeftButton, {}, at);
        QCOMPARE(slider->value(), 15);

        // One per position passed, and the end of the move.
        QCOMPARE(f->RunPending(), std::vector<int>(15 - 10 + 1, kSliderControl));
        QCOMPARE(Measured(*f), ExpectedLayout(15));
    }
};

QTEST_MAIN(ZoomTest)
#include "zoom_test.moc"
