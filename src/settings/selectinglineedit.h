#pragma once

#include <QLineEdit>

/// A text box that selects the start of its text, up to a given length,
/// whenever it gets the focus.
class SelectingLineEdit : public QLineEdit
{
public:
    SelectingLineEdit(int selectLength, QWidget *parent)
        : QLineEdit(parent)
        , m_selectLength(selectLength)
    { }

protected:
    void focusInEvent(QFocusEvent *event) override
    {
        QLineEdit::focusInEvent(event);
        setSelection(0, int(qMin<qsizetype>(text().size(), m_selectLength)));
    }

private:
    int m_selectLength;
};
