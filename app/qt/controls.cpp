#include "controls.h"

#include <QKeyEvent>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

namespace {

bool IsArrowKey(const QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
        return true;
    default:
        return false;
    }
}

}  // namespace

void LevelRadioButton::keyPressEvent(QKeyEvent* event)
{
    // Qt would move to the next button of the group and select it.
    if (IsArrowKey(event)) {
        event->ignore();
        return;
    }
    QRadioButton::keyPressEvent(event);
}

void LevelRadioButton::checkStateSet()
{
    // Qt calls this for setChecked from outside a click (the program itself
    // never sets a selection); a click reports through clicked already. The
    // group's unchecking of the previous button is no report.
    QRadioButton::checkStateSet();
    if (isChecked())
        emit clicked(true);
}

void LeftAlignedButton::keyPressEvent(QKeyEvent* event)
{
    // Qt would move the focus to the next or previous control.
    if (IsArrowKey(event)) {
        event->ignore();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void LeftAlignedButton::paintEvent(QPaintEvent*)
{
    // The style's own button, with only the label's alignment changed.
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    painter.drawControl(QStyle::CE_PushButtonBevel, option);

    QRect label = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    const int margin = style()->pixelMetric(QStyle::PM_ButtonMargin, &option, this) / 2;
    label.adjust(margin, 0, -margin, 0);
    int flags = Qt::AlignLeft | Qt::AlignVCenter;
    flags |= style()->styleHint(QStyle::SH_UnderlineShortcut, &option, this) ? Qt::TextShowMnemonic
                                                                             : Qt::TextHideMnemonic;
    painter.save();
    painter.setClipRect(label);  // a text too long is cut at the edge
    painter.drawItemText(label, flags, option.palette, isEnabled(), text(), QPalette::ButtonText);
    painter.restore();

    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        focus.QStyleOption::operator=(option);
        focus.rect = style()->subElementRect(QStyle::SE_PushButtonFocusRect, &option, this);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}
