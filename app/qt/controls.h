#pragma once
// The control widgets whose behaviour differs from Qt's defaults.

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

// A radio button that leaves the arrow keys alone: they neither move the
// focus nor select a neighbour. Space selects it, as in Qt. An assistive
// tool's Toggle action is a click too (AccessibleControl), so it restarts
// the level already chosen.
class LevelRadioButton final : public QRadioButton {
public:
    LevelRadioButton(const QString& text, QWidget* parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Qt takes only the indicator and the text; the whole control, as the
    // layout promises and Windows does.
    bool hitButton(const QPoint& pos) const override;
};

// The invisible panel that holds one run of radio buttons, so that the
// accessibility tree shows them as one group. It draws nothing and takes
// no input; the toolkit keeps it the size of its buttons.
class RadioPanel final : public QWidget {
public:
    explicit RadioPanel(QWidget* parent);
};

// A static text: one line of plain text at the top left. To assistive
// tools it is text of its own (AccessibleControl): Qt would report the
// texts inside a group box as labelled by the box, and screen readers
// then leave them out when they read the box.
class StaticText final : public QLabel {
public:
    StaticText(const QString& text, QWidget* parent);
};

// Qt's accessibility factory for the classes above; installed once by
// the main window, called by Qt on the program's thread. Qt owns what it
// returns.
class QAccessibleInterface;
QAccessibleInterface* AccessibleControl(const QString& className, QObject* object);

// A push button with its text at the left, vertically centred; the arrow
// keys do nothing on it either.
class LeftAlignedButton final : public QPushButton {
public:
    LeftAlignedButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};
