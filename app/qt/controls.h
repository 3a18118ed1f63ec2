#pragma once
// The control widgets whose behaviour differs from Qt's defaults.

#include <QPushButton>
#include <QRadioButton>

// A radio button that leaves the arrow keys alone: they neither move the
// focus nor select a neighbour. Space selects it, as in Qt. Selected from
// outside (a screen reader's toggle action), it reports a click as well.
class LevelRadioButton final : public QRadioButton {
public:
    LevelRadioButton(const QString& text, QWidget* parent) : QRadioButton(text, parent) {}

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void checkStateSet() override;
};

// A push button with its text at the left, vertically centred; the arrow
// keys do nothing on it either.
class LeftAlignedButton final : public QPushButton {
public:
    LeftAlignedButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};
