#include "controls.h"

#include <QAccessibleWidget>
#include <QGroupBox>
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

// The text as shown: a single '&' marks a mnemonic, "&&" is an ampersand.
QString WithoutMnemonic(const QString& text)
{
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size())
            ++i;
        shown += text[i];
    }
    return shown;
}

// A radio button as Qt describes it (role, name, checked state), except
// that its one action, Toggle, clicks it: Qt's own would do nothing on the
// checked button of an exclusive group, where a click restarts the level.
class AccessibleLevelRadioButton final : public QAccessibleWidget {
public:
    explicit AccessibleLevelRadioButton(LevelRadioButton* button)
        : QAccessibleWidget(button, QAccessible::RadioButton)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return WithoutMnemonic(Button()->text());
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = Button()->isChecked();
        s.pressed = Button()->isDown();
        return s;
    }

    QStringList actionNames() const override
    {
        QStringList names;
        if (widget()->isEnabled())
            names << toggleAction();
        return names << QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override
    {
        if (!widget()->isEnabled())
            return;
        // click() reports once through clicked, checked before or not.
        if (action == toggleAction())
            Button()->click();
        else
            QAccessibleWidget::doAction(action);
    }

private:
    QAbstractButton* Button() const { return static_cast<QAbstractButton*>(widget()); }
};

// A grouping ("panel" on the AT-SPI bus) with no name: the window shows none.
class AccessibleRadioPanel final : public QAccessibleWidget {
public:
    explicit AccessibleRadioPanel(RadioPanel* panel) : QAccessibleWidget(panel, QAccessible::Grouping) {}
};

// A static text as Qt describes a label (role, name, the control it names),
// without the relation to an enclosing group box: a text is content, not a
// control the box's title names.
class AccessibleStaticText final : public QAccessibleWidget {
public:
    explicit AccessibleStaticText(StaticText* text) : QAccessibleWidget(text, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return Label()->text();
        return QAccessibleWidget::text(t);
    }

    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation match) const override
    {
        QList<QPair<QAccessibleInterface*, QAccessible::Relation>> kept;
        for (const auto& relation : QAccessibleWidget::relations(match)) {
            if (!(relation.second == QAccessible::Label &&
                  qobject_cast<QGroupBox*>(relation.first->object())))
                kept.append(relation);
        }
        if ((match & QAccessible::Labelled) && Label()->buddy() != nullptr)
            kept.append({QAccessible::queryAccessibleInterface(Label()->buddy()), QAccessible::Labelled});
        return kept;
    }

private:
    QLabel* Label() const { return static_cast<QLabel*>(widget()); }
};

// With the accessibility bus on, Qt describes a widget while its base class
// is being made, when the factory cannot tell it yet, and caches that
// generic description. Dropped, the next query comes to the factory.
// Called by the constructors below, before the widget is shown.
template <typename Own>
void DescribeAsMade(QWidget* widget)
{
    QAccessibleInterface* described = QAccessible::queryAccessibleInterface(widget);
    if (described != nullptr && dynamic_cast<Own*>(described) == nullptr)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(described));
}

}  // namespace

QAccessibleInterface* AccessibleControl(const QString&, QObject* object)
{
    if (auto* button = dynamic_cast<LevelRadioButton*>(object))
        return new AccessibleLevelRadioButton(button);
    if (auto* panel = dynamic_cast<RadioPanel*>(object))
        return new AccessibleRadioPanel(panel);
    if (auto* text = dynamic_cast<StaticText*>(object))
        return new AccessibleStaticText(text);
    return nullptr;
}

LevelRadioButton::LevelRadioButton(const QString& text, QWidget* parent) : QRadioButton(text, parent)
{
    DescribeAsMade<AccessibleLevelRadioButton>(this);
}

RadioPanel::RadioPanel(QWidget* parent) : QWidget(parent)
{
    DescribeAsMade<AccessibleRadioPanel>(this);
}

StaticText::StaticText(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    setFocusPolicy(Qt::NoFocus);
    setTextFormat(Qt::PlainText);
    // One line at the top left; a text too long for the room is cut off.
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    DescribeAsMade<AccessibleStaticText>(this);
}

void LevelRadioButton::keyPressEvent(QKeyEvent* event)
{
    // Qt would move to the next button of the group and select it.
    if (IsArrowKey(event)) {
        event->ignore();
        return;
    }
    QRadioButton::keyPressEvent(event);
}

bool LevelRadioButton::hitButton(const QPoint& pos) const
{
    return rect().contains(pos);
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
