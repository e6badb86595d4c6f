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
        if (onShow)
            onShow();
        if (!answers.isEmpty())
            return answers.takeFirst();
        return buttons == Buttons::Ok ? Answer::Ok : Answer::No;
    }

    /// Asked boxes answer at once from the script, or, with `hold`, stay
    /// open until answerHeld().
    void ask(QWidget *parent, const QString &text, Icon icon, Buttons buttons, Reply reply) override
    {
        if (hold) {
            shown.append({ text, icon, buttons });
            if (onShow)
                onShow();
            held.append(std::move(reply));
            return;
        }
        const Answer answer = show(parent, text, icon, buttons);
        if (reply)
            reply(answer);
    }

    /// Closes the oldest held box with `answer`.
    void answerHeld(Answer answer)
    {
        if (held.isEmpty())
            return;
        Reply reply = held.takeFirst();
        if (reply)
            reply(answer);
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
    bool hold = false;
    /// Runs as each box appears, to look at the program at that moment.
    std::function<void()> onShow;
    QList<Reply> held;
};
