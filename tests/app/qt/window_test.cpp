// The main window and its controls as the Qt toolkit makes them, driven
// with real input events on real widgets (offscreen platform).

#include <memory>

#include <QAbstractButton>
#include <QAccessible>
#include <QAbstractSlider>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QTimer>
#include <QToolTip>

#include "layout_table.h"
#include "stub_opener.h"
#include "text.h"
#include "window_fixture.h"

using Fixture = std::unique_ptr<WindowFixture>;

class WindowTest : public QObject {
    Q_OBJECT

    Fixture f;

private slots:
    void init()
    {
        // Key presses go to the focused widget, and the focus only works in an active window, so a
        // window that was not activated fails the test here instead of in some later comparison.
        f = std::make_unique<WindowFixture>();
        QVERIFY(f->activated);
    }
    // Destroying the fixture ends the player and closes the toolkit before the next one is made.
    // After startFailureMessage the pointer is already empty and this does nothing.
    void cleanup() { f.reset(); }

    void controlTable_data();
    void controlTable();
    void startState();
    void windowHints();
    void focusOrder_data();
    void focusOrder();
    void keysThatMoveNothing();
    void spaceAndSliderKeys();
    void levelClicksReachThePlayer();
    void reclickRestarts();
    void assistiveToggleIsAClick();
    void accessibleRelations();
    void linkButtonTextsStartAtTheLeft();
    void silentControlsSendNothing();
    void userResizeMovesNoControl();
    void closeRequestDestroysNothing();
    void tooltipWhileInactive();
    void otherKindEndsARadioRun();
    void startFailureMessage();
};

void WindowTest::controlTable_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<bool>("clickFocus");

    const QString office = QString::fromLatin1(LAUTOMAT_MAKER_OFFICE);  // Latin-1 = 1252 here
    struct Row {
        int number;
        const char* className;
        QString text;
        QRect geometry;
        bool clickFocus;
    } rows[] = {
        {1, "QRadioButton", QStringLiteral("Wiedergabe Aus"), {20, 40, 120, 20}, true},
        {2, "QRadioButton", QStringLiteral("x dB"), {20, 60, 120, 20}, true},
        {3, "QRadioButton", QStringLiteral("x - 1 dB"), {20, 80, 120, 20}, true},
        {4, "QRadioButton", QStringLiteral("x - 3 dB"), {20, 100, 120, 20}, true},
        {5, "QRadioButton", QStringLiteral("x - 5 dB"), {20, 120, 120, 20}, true},
        {6, "QRadioButton", QStringLiteral("x - 10 dB"), {20, 140, 120, 20}, true},
        {7, "QGroupBox", QStringLiteral("Ingenieurb\u00FCro"), {150, 10, 242, 150}, false},
        {8, "QLabel", QStringLiteral("Ingenieurb\u00FCro Beispielton"), {160, 30, 222, 18}, false},
        {9, "QLabel", QStringLiteral("Dr.-Ing. Erika Mustermann"), {160, 48, 222, 18}, false},
        {10, "QLabel", QStringLiteral("D-99999 Musterstadt, Beispielweg 0"), {160, 66, 222, 18}, false},
        {11, "QLabel", QStringLiteral("FON: +49 (0)99999 000000"), {160, 84, 222, 18}, false},
        {12, "QPushButton", QStringLiteral("Internet: http://www.example.com"), {160, 110, 222, 20}, true},
        {13, "QPushButton", QStringLiteral("E-Mail: info@example.com"), {160, 130, 222, 20}, true},
        {14, "QLabel", QStringLiteral("<-Fenstergr\u00F6\u00DFe"), {65, 10, 75, 20}, false},
        {15, "QSlider", QString(), {15, 10, 50, 20}, true},
    };
    // Ties the build's macro to the literal text of control 8, which is at index 7 because the
    // control numbers start at 1.
    QCOMPARE(office, rows[7].text);
    for (const Row& r : rows)
        QTest::addRow("%d", r.number)
            << r.number << QString::fromLatin1(r.className) << r.text << r.geometry << r.clickFocus;
}

void WindowTest::controlTable()
{
    QFETCH(int, number);
    QFETCH(QString, className);
    QFETCH(QString, text);
    QFETCH(QRect, geometry);
    QFETCH(bool, clickFocus);

    QWidget* w = f->Control(number);
    QVERIFY(w != nullptr);
    QVERIFY2(w->inherits(className.toLatin1()), w->metaObject()->className());
    // Nested as the window shows them: the six levels in a panel of their
    // own, the contact lines and buttons in the box; placed in client
    // coordinates all the same.
    QWidget* parent = w->parentWidget();
    if (number <= kLastLevelControl) {
        QCOMPARE(parent->parentWidget(), f->Window());
        QCOMPARE(parent, f->Control(1)->parentWidget());
        QCOMPARE(parent->geometry(), QRect(20, 40, 120, 120));
    } else {
        QCOMPARE(parent, number >= 8 && number <= 13 ? f->Control(7) : f->Window());
    }
    QCOMPARE(f->toolkit.ClientGeometry(number), geometry);
    QCOMPARE(w->mapTo(f->Window(), QPoint(0, 0)), geometry.topLeft());
    QVERIFY(w->isVisible());
    QVERIFY(w->isEnabled());
    QCOMPARE(w->font(), QApplication::font());  // the platform's GUI font
    QCOMPARE(w->focusPolicy(), clickFocus ? Qt::ClickFocus : Qt::NoFocus);

    if (auto* button = qobject_cast<QAbstractButton*>(w))
        QCOMPARE(button->text(), text);
    else if (auto* box = qobject_cast<QGroupBox*>(w))
        QCOMPARE(box->title(), text);
    else if (auto* label = qobject_cast<QLabel*>(w))
        QCOMPARE(label->text(), text);

    // Creation order is stacking order: later controls lie above earlier
    // ones, and a box's contents above the box.
    const QObjectList siblings = parent->children();
    if (number > 1 && f->Control(number - 1)->parentWidget() == parent)
        QVERIFY(siblings.indexOf(w) > siblings.indexOf(f->Control(number - 1)));
}

void WindowTest::startState()
{
    QWidget* window = f->Window();
    QCOMPARE(window->windowTitle(), QStringLiteral("Lautomat - Wie klingt eigentlich ein dB ?"));
    QCOMPARE(window->size(), QSize(400, 168));
    QVERIFY(!window->windowIcon().isNull());
    QCOMPARE(window->windowIcon().pixmap(32, 32).toImage().pixelColor(22, 17), QColor(0x80, 0x80, 0x80));

    // The outer frame centred on the primary screen (truncating halves).
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect frame = window->frameGeometry();
    QVERIFY(frame.width() >= 400 && frame.height() >= 168);
    QCOMPARE(frame.topLeft(),
             QPoint((screen.width() - frame.width()) / 2, (screen.height() - frame.height()) / 2));

    QCOMPARE(f->CheckedRadio(), 0);
    auto* slider = qobject_cast<QSlider*>(f->Control(kSliderControl));
    QCOMPARE(slider->value(), 10);
    QCOMPARE(slider->minimum(), 10);
    QCOMPARE(slider->maximum(), 15);
    QCOMPARE(slider->tickInterval(), 1);
    QVERIFY(slider->tickPosition() != QSlider::NoTicks);
    QCOMPARE(slider->orientation(), Qt::Horizontal);
    QVERIFY(QApplication::activeWindow() == window);
    QCOMPARE(f->Focused(), 0);
    QCOMPARE(f->PendingEvents(), 0u);  // making the controls reported nothing
    QVERIFY(f->device.log.empty());
}

void WindowTest::windowHints()
{
    const Qt::WindowFlags flags = f->Window()->windowFlags();
    QVERIFY(flags & Qt::WindowTitleHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    // A sizing border: nothing fixes the size.
    QCOMPARE(f->Window()->minimumSize(), QSize(0, 0));
    // QWIDGETSIZE_MAX is Qt's default maximum and means that no limit was set.
    QCOMPARE(f->Window()->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    // Without this attribute Qt shows tooltips only in the active window. tooltipWhileInactive
    // tests the effect.
    QVERIFY(f->Window()->testAttribute(Qt::WA_AlwaysShowToolTips));
}

void WindowTest::focusOrder_data()
{
    QTest::addColumn<int>("start");  // focused before the keys; 0 for none
    QTest::addColumn<int>("key");  // what Qt reports: X's Shift+Tab is Backtab...
    QTest::addColumn<bool>("shift");
    QTest::addColumn<QList<int>>("sequence");

    QTest::newRow("Tab from none") << 0 << int(Qt::Key_Tab) << false
                                   << QList<int>{1, 2, 3, 4, 5, 6, 12, 13, 15, 1, 2};
    QTest::newRow("Shift+Tab from none")
        << 0 << int(Qt::Key_Backtab) << true << QList<int>{15, 13, 12, 6, 5, 4, 3, 2, 1, 15};
    QTest::newRow("Tab from a button") << 12 << int(Qt::Key_Tab) << false << QList<int>{13, 15, 1};
    QTest::newRow("Shift+Tab from the first") << 1 << int(Qt::Key_Backtab) << true << QList<int>{15, 13};
    // ...but some keymaps and remote input send Tab with the Shift modifier.
    QTest::newRow("Shift+Tab as Tab with Shift")
        << 0 << int(Qt::Key_Tab) << true << QList<int>{15, 13, 12, 6, 5, 4, 3, 2, 1, 15};
}

void WindowTest::focusOrder()
{
    QFETCH(int, start);
    QFETCH(int, key);
    QFETCH(bool, shift);
    QFETCH(QList<int>, sequence);

    if (start != 0)
        f->Click(start);  // a click focuses a button, as it does on the desktop
    f->RunPending();
    QCOMPARE(f->Focused(), start);
    for (int expected : sequence) {
        f->Press(static_cast<Qt::Key>(key), shift ? Qt::ShiftModifier : Qt::NoModifier);
        QCOMPARE(f->Focused(), expected);
    }
    // Moving the focus selects and reports nothing.
    QCOMPARE(f->PendingEvents(), 0u);
    if (start == 0)
        QCOMPARE(f->CheckedRadio(), 0);
}

void WindowTest::keysThatMoveNothing()
{
    // Ctrl+Tab from none and from a control.
    f->Press(Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(f->Focused(), 0);
    // From no focus the first Tab goes to control 1 and the second to control 2.
    f->Press(Qt::Key_Tab);
    f->Press(Qt::Key_Tab);  // "x dB"
    QCOMPARE(f->Focused(), 2);
    const Qt::KeyboardModifiers others[] = {Qt::ControlModifier, Qt::ControlModifier | Qt::ShiftModifier,
                                            Qt::AltModifier, Qt::MetaModifier};
    for (Qt::KeyboardModifiers m : others) {
        f->Press(Qt::Key_Tab, m);
        QCOMPARE(f->Focused(), 2);
    }

    // Arrow keys neither move between nor select radio buttons, nor move
    // off a push button.
    for (int start : {2, 6, 12, 13}) {
        // Tab only moves forward here, so the starts are listed in tab order: four presses lead
        // from 2 to 6, one more to 12 and one more to 13.
        while (f->Focused() != start)
            f->Press(Qt::Key_Tab);
        for (Qt::Key key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_Right, Qt::Key_Left}) {
            f->Press(key);
            QCOMPARE(f->Focused(), start);
        }
    }
    QCOMPARE(f->CheckedRadio(), 0);
    QCOMPARE(f->PendingEvents(), 0u);
}

void WindowTest::spaceAndSliderKeys()
{
    StubOpener opener;
    for (int i = 0; i < 4; ++i)
        f->Press(Qt::Key_Tab);
    QCOMPARE(f->Focused(), 4);
    f->Press(Qt::Key_Space);
    QCOMPARE(f->CheckedRadio(), 4);
    QCOMPARE(f->RunPending(), std::vector<int>{4});

    for (int i = 0; i < 4; ++i)
        f->Press(Qt::Key_Tab);
    QCOMPARE(f->Focused(), 13);
    f->Press(Qt::Key_Space);
    QCOMPARE(f->RunPending(), std::vector<int>{13});
    QCOMPARE(f->CheckedRadio(), 4);  // the link leaves the level selected
    QVERIFY(f->device.Playing().empty());
    const auto requests = opener.WaitForRequests(1);
    QCOMPARE(requests.size(), 1u);
    QCOMPARE(requests[0].arguments, std::vector<std::string>{"mailto:info@example.com?Subject=Frage:%20"});

    f->Press(Qt::Key_Tab);
    QCOMPARE(f->Focused(), 15);
    auto* slider = qobject_cast<QSlider*>(f->Control(kSliderControl));
    struct Step {
        Qt::Key key;
        int position;
    } steps[] = {{Qt::Key_Right, 11},    {Qt::Key_End, 15},    {Qt::Key_Left, 14},
                 {Qt::Key_PageDown, 13}, {Qt::Key_PageUp, 14}, {Qt::Key_Home, 10}};
    for (const Step& s : steps) {
        f->Press(s.key);
        QCOMPARE(slider->value(), s.position);
        QCOMPARE(f->RunPending(), std::vector<int>{15});
        QCOMPARE(f->Window()->size(), QSize(testsupport::ScaledLength(400, s.position),
                                            testsupport::ScaledLength(168, s.position)));
    }
}

void WindowTest::levelClicksReachThePlayer()
{
    for (int control = kFirstLevelControl; control <= kLastLevelControl; ++control) {
        f->device.log.clear();
        f->Click(control);
        QCOMPARE(f->CheckedRadio(), control);
        QCOMPARE(f->RunPending(), std::vector<int>{control});
        // Everything stopped and rewound, then the level's clip from its
        // start, then the end of the event.
        const std::vector<std::string>& log = f->device.log;
        QCOMPARE(log.size(), 14u);
        for (int clip = 1; clip <= 5; ++clip) {
            QCOMPARE(log[2 * (clip - 1)], "stop " + std::to_string(clip));
            QCOMPARE(log[2 * (clip - 1) + 1], "rewind " + std::to_string(clip));
        }
        QCOMPARE(log[12], "play " + std::to_string(control - 1));
        QCOMPARE(log.back(), "end of event");
        QCOMPARE(f->device.Playing(), std::vector<int>{control - 1});
    }
    QVERIFY(!f->device.overlaps);

    f->Click(kOffControl);
    QCOMPARE(f->RunPending(), std::vector<int>{kOffControl});
    QVERIFY(f->device.Playing().empty());
    QCOMPARE(f->CheckedRadio(), 1);
}

void WindowTest::reclickRestarts()
{
    f->Click(4);
    f->Click(4);  // already selected: reports again
    QCOMPARE(f->CheckedRadio(), 4);
    // Clearing the log after the clicks loses nothing, because the device hears of them only when
    // RunPending dispatches them.
    f->device.log.clear();
    QCOMPARE(f->RunPending(), (std::vector<int>{4, 4}));
    int plays = 0;
    for (std::size_t i = 0; i < f->device.log.size(); ++i) {
        if (f->device.log[i] == "play 3") {
            ++plays;
            // Index i - 1 is in range because the stop and rewind entries of all five clips come
            // before a play.
            QCOMPARE(f->device.log[i - 1], std::string("rewind 3"));  // from its first sample
        }
    }
    QCOMPARE(plays, 2);
    QVERIFY(!f->device.overlaps);

    // "Wiedergabe Aus" twice: silence, no complaint.
    f->Click(1);
    f->Click(1);
    QCOMPARE(f->RunPending(), (std::vector<int>{1, 1}));
    QVERIFY(f->device.Playing().empty());
}

// An assistive tool's one action on a level, Toggle, chooses it as a click
// does: once, and again on the level already chosen.
void WindowTest::assistiveToggleIsAClick()
{
    const auto toggle = [&](int n) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(f->Control(n));
        QVERIFY(a != nullptr && a->actionInterface() != nullptr);
        QCOMPARE(a->role(), QAccessible::RadioButton);
        QCOMPARE(a->actionInterface()->actionNames().value(0), QAccessibleActionInterface::toggleAction());
        a->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    };
    toggle(4);
    QCOMPARE(f->CheckedRadio(), 4);
    QCOMPARE(f->RunPending(), std::vector<int>{4});
    toggle(4);
    QCOMPARE(f->CheckedRadio(), 4);
    QCOMPARE(f->RunPending(), std::vector<int>{4});
    QCOMPARE(f->device.log.back(), std::string("end of event"));
    QCOMPARE(f->device.log.end()[-2], std::string("play 3"));
    toggle(2);
    QCOMPARE(f->RunPending(), std::vector<int>{2});

    QAccessibleInterface* chosen = QAccessible::queryAccessibleInterface(f->Control(2));
    QCOMPARE(chosen->text(QAccessible::Name), QStringLiteral("x dB"));
    QVERIFY(chosen->state().checkable && chosen->state().checked);
    QVERIFY(!QAccessible::queryAccessibleInterface(f->Control(4))->state().checked);
}

// What names what: the box's title names its buttons, as Qt has it, but not
// its texts, which are content that a screen reader reads with the box;
// the slider's label names the slider.
void WindowTest::accessibleRelations()
{
    const auto labelledBy = [&](int n) {
        QStringList names;
        for (const auto& [other, relation] :
             QAccessible::queryAccessibleInterface(f->Control(n))->relations(QAccessible::Label))
            names << other->text(QAccessible::Name);
        return names;
    };
    for (int text : {8, 9, 10, 11}) {
        QCOMPARE(labelledBy(text), QStringList());
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(f->Control(text));
        QCOMPARE(a->role(), QAccessible::StaticText);
        QCOMPARE(a->text(QAccessible::Name), qobject_cast<QLabel*>(f->Control(text))->text());
        QCOMPARE(a->parent()->text(QAccessible::Name), QStringLiteral("Ingenieurb\u00FCro"));
    }
    for (int button : {12, 13})
        QCOMPARE(labelledBy(button), QStringList{QStringLiteral("Ingenieurb\u00FCro")});

    QCOMPARE(labelledBy(15), QStringList{QStringLiteral("<-Fenstergr\u00F6\u00DFe")});
    const auto labels = QAccessible::queryAccessibleInterface(f->Control(kSliderLabelControl))
                            ->relations(QAccessible::Labelled);
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels[0].first->object(), f->Control(kSliderControl));
    QCOMPARE(QAccessible::queryAccessibleInterface(f->Control(kSliderControl))->text(QAccessible::Name),
             QStringLiteral("<-Fenstergr\u00F6\u00DFe"));
}

void WindowTest::linkButtonTextsStartAtTheLeft()
{
    for (int n : {12, 13}) {
        QWidget* button = f->Control(n);
        // grab draws the button into an image, so the position of the text can be measured in
        // pixels.
        const QImage image = button->grab().toImage();
        // The first column, inside the frame, where the text's ink begins.
        int ink = -1;
        // Scans columns from the left, leaving out 3 pixels of frame on both sides and looking at
        // nine rows around the middle. The first column with a dark pixel ends the search; ink
        // stays -1 if there is none.
        for (int x = 3; x < image.width() - 3 && ink < 0; ++x)
            for (int y = image.height() / 2 - 4; y <= image.height() / 2 + 4; ++y)
                if (image.pixelColor(x, y).lightness() < 100)
                    ink = x;
        // With a text 160 wide in the 222 wide button, centred text would start near 31, well
        // beyond the limit of 12.
        const int textWidth =
            button->fontMetrics().horizontalAdvance(qobject_cast<QAbstractButton*>(button)->text());
        QVERIFY2(ink > 0, "no text drawn");
        // Centred text would begin about half the spare room in.
        QVERIFY2(ink < 12 && ink < (button->width() - textWidth) / 2, qPrintable(QString::number(ink)));
    }
}

void WindowTest::silentControlsSendNothing()
{
    for (int n : {7, 8, 9, 10, 11, 14}) {
        f->Click(n);
        QCOMPARE(f->Focused(), 0);
    }
    // The point lies left of the controls, which start at x = 15, and at the lower edge of the
    // lowest ones, which end at y = 160.
    QTest::mouseClick(f->Window(), Qt::LeftButton, {}, QPoint(5, 160));  // background
    QCOMPARE(f->PendingEvents(), 0u);
    QCOMPARE(f->CheckedRadio(), 0);
}

void WindowTest::userResizeMovesNoControl()
{
    f->Window()->resize(250, 90);  // as the sizing border does
    QCOMPARE(f->PendingEvents(), 0u);
    QCOMPARE(f->toolkit.ClientGeometry(7), QRect(150, 10, 242, 150));
    QCOMPARE(f->toolkit.ClientGeometry(13), QRect(160, 130, 222, 20));
    f->Window()->resize(700, 400);
    QCOMPARE(f->toolkit.ClientGeometry(6), QRect(20, 140, 120, 20));
}

void WindowTest::closeRequestDestroysNothing()
{
    f->Click(3);
    // close returns false when the close event is ignored. The toolkit queues a close request
    // instead, seen as -1 below, after the click that came first.
    QVERIFY(!f->Window()->close());  // refused: the shell ends the program
    QCOMPARE(f->RunPending(), (std::vector<int>{3, -1}));
    QVERIFY(f->Window()->isVisible());
    // RunPending has dispatched the click on control 3, so its clip 2 is still playing after the
    // refused close.
    QCOMPARE(f->device.Playing(), std::vector<int>{2});  // the toolkit stops nothing itself
}

void WindowTest::tooltipWhileInactive()
{
    const QString expected =
        QStringLiteral("Bei abgeschnittener Textdarstellung kann das Fenster verg\u00F6\u00DFert werden");
    QCOMPARE(f->Control(kSliderControl)->toolTip(), expected);

    // Another window takes the activation; the tooltip still shows.
    QWidget other;
    other.setGeometry(0, 0, 50, 50);
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QVERIFY(!f->Window()->isActiveWindow());

    QWidget* slider = f->Control(kSliderControl);
    QTest::mouseMove(slider, QPoint(40, 5));
    QTest::mouseMove(slider, QPoint(41, 6));
    QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), 5000);
    QCOMPARE(QToolTip::text(), expected);
    QToolTip::hideText();
}

// Any other kind between two runs of radio buttons ends the first, as a
// WS_GROUP control does on Windows: a later button joins no earlier run,
// even when it is not marked as opening a run of its own.
void WindowTest::otherKindEndsARadioRun()
{
    f.reset();
    QtToolkit toolkit;
    QVERIFY(toolkit.Prepare());
    QVERIFY(toolkit.OpenMainWindow(kWindowTitle, kClientWidth, kClientHeight));
    const ControlRow rows[] = {
        {1, ControlKind::RadioButton, "a", 20, 20, 120, 20, true},
        {2, ControlKind::RadioButton, "b", 20, 40, 120, 20, true},
        {3, ControlKind::StaticText, "-", 20, 60, 120, 20, false},
        {4, ControlKind::RadioButton, "c", 20, 80, 120, 20, true},
        {5, ControlKind::RadioButton, "d", 20, 100, 120, 20, true},
    };
    for (const ControlRow& row : rows)
        QVERIFY(toolkit.CreateControl(row, row.number == 1));
    const auto click = [&](int n) {
        QWidget* w = toolkit.Widget(n);
        QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(7, w->height() / 2));
    };
    const auto checked = [&](int n) { return toolkit.Widget(n)->property("checked").toBool(); };
    click(1);
    click(4);
    QVERIFY(checked(1));
    QVERIFY(checked(4));
    click(5);  // within its own run: clears the other
    QVERIFY(!checked(4));
    click(2);
    QVERIFY(!checked(1));
    QVERIFY(checked(5));
    toolkit.Close();
}

void WindowTest::startFailureMessage()
{
    // As on the failure path: no main window, so the box has no owner.
    f.reset();
    QtToolkit toolkit;
    QVERIFY(toolkit.Prepare());
    QString caption, text;
    QWidget sentinel;
    QWidget* owner = &sentinel;  // anything but null until the box is seen
    int buttons = 0, icon = -1;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box != nullptr);
        caption = box->windowTitle();
        text = box->text();
        owner = box->parentWidget();
        buttons = box->buttons().size();
        icon = box->icon();
        QTest::keyClick(box, Qt::Key_Return);
    });
    toolkit.ShowMessage(kStartFailureCaption, kStartFailureText);
    QCOMPARE(caption, QStringLiteral("Fehler"));
    // Linux's own sound output, where Windows names DirectX 7.
    QCOMPARE(text,
             QStringLiteral(
                 "Die Tonausgabe kann nicht ge\u00F6ffnet werden oder keine Soundkarte verf\u00FCgbar"));
    QCOMPARE(owner, nullptr);
    QCOMPARE(buttons, 1);
    QCOMPARE(icon, int(QMessageBox::NoIcon));
    toolkit.Close();
}

// Widgets need a QApplication, which this macro creates before the tests run.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
