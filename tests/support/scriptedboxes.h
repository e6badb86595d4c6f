#pragma once

#include "messagebox.h"

#include <QList>
#include <QStringList>

/// Answers message boxes from a script (OK, else No, when it runs out) and
/// records every box shown.
class ScriptedBoxes final : public MessageBoxes
{
public:
    struct Shown
    {
        QString text;
        Icon icon;
        Buttons buttons;
    };

    Answer show(QWidget *, const QString &text, Icon icon, Buttons buttons) override
    {
        shown.append({ text, icon, buttons });
        if (!answers.isEmpty())
            return answers.takeFirst();
        return buttons == Buttons::Ok ? Answer::Ok : Answer::No;
    }

    QStringList texts() const
    {
        QStringList list;
        for (const Shown &s : shown)
            list.append(s.text);
        return list;
    }

    QList<Shown> shown;
    QList<Answer> answers;
};
