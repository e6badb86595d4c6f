#pragma once

#include <QCheckBox>

/// A check box's value as stored and passed around: 0 unticked, 1 ticked,
/// 2 greyed.
inline int checkBoxValue(const QCheckBox *box)
{
    switch (box->checkState()) {
    case Qt::Unchecked:
        return 0;
    case Qt::Checked:
        return 1;
    case Qt::PartiallyChecked:
        return 2;
    }
    return 0;
}
