#pragma once

#include <QString>

#include <functional>

class QWidget;

/// Questions and warnings to the user, all titled "Mailvane". Tests install
/// a scripted answerer instead of the real boxes.
class MessageBoxes
{
public:
    enum class Icon { Warning, Question, Information, Critical };
    enum class Buttons { Ok, YesNo };
    enum class Answer { Ok, Yes, No };

    using Reply = std::function<void(Answer)>;

    virtual ~MessageBoxes() = default;
    /// Shows the box and returns the answer when it is closed.
    virtual Answer show(QWidget *parent, const QString &text, Icon icon, Buttons buttons) = 0;
    /// Shows the box and returns at once; `reply` gets the answer when the
    /// box is closed. Nothing waits meanwhile, so checks go on behind it.
    virtual void ask(QWidget *parent, const QString &text, Icon icon, Buttons buttons, Reply reply) = 0;

    /// The boxes in use; the real ones unless a test installed others.
    static MessageBoxes &current();
    /// Installs `boxes` (not owned); nullptr restores the real ones.
    static void install(MessageBoxes *boxes);
};

/// Modal QMessageBox boxes.
class QtMessageBoxes final : public MessageBoxes
{
public:
    Answer show(QWidget *parent, const QString &text, Icon icon, Buttons buttons) override;
    void ask(QWidget *parent, const QString &text, Icon icon, Buttons buttons, Reply reply) override;
};
