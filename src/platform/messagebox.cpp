/*
 * Chooses the message boxes the program uses and implements the Qt ones. current() returns the
 * instance a test installed, or else a QtMessageBoxes made on first use. show() and ask() both
 * build the box through makeBox, which maps the icon and button set to QMessageBox values and
 * forces plain text. toAnswer then turns the dialog result into an Answer. show() waits in exec()
 * and deletes the box when it returns; ask() opens the box and returns at once, and the box
 * deletes itself on close after handing the answer to the reply.
 */
#include "messagebox.h"

#include <QMessageBox>

#include <memory>

namespace {
MessageBoxes *g_installed = nullptr;
}

MessageBoxes &MessageBoxes::current()
{
    static QtMessageBoxes real;
    return g_installed ? *g_installed : real;
}

void MessageBoxes::install(MessageBoxes *boxes)
{
    g_installed = boxes;
}

namespace {

QMessageBox *makeBox(QWidget *parent, const QString &text, MessageBoxes::Icon icon, MessageBoxes::Buttons buttons)
{
    using Icon = MessageBoxes::Icon;
    // The initial value only counts for an icon outside the four cases.
    QMessageBox::Icon qicon = QMessageBox::Warning;
    switch (icon) {
    case Icon::Warning:
        qicon = QMessageBox::Warning;
        break;
    case Icon::Question:
        qicon = QMessageBox::Question;
        break;
    case Icon::Information:
        qicon = QMessageBox::Information;
        break;
    case Icon::Critical:
        qicon = QMessageBox::Critical;
        break;
    }
    const auto qbuttons = buttons == MessageBoxes::Buttons::YesNo
        ? (QMessageBox::Yes | QMessageBox::No)
        : QMessageBox::StandardButtons(QMessageBox::Ok);
    auto *box = new QMessageBox(qicon, QStringLiteral("Mailvane"), text, qbuttons, parent);
    // The texts may carry what a server sent; never markup.
    box->setTextFormat(Qt::PlainText);
    return box;
}

MessageBoxes::Answer toAnswer(MessageBoxes::Buttons buttons, int result)
{
    // An Ok box answers Ok however it was closed, including by Escape.
    if (buttons == MessageBoxes::Buttons::Ok)
        return MessageBoxes::Answer::Ok;
    return result == QMessageBox::Yes ? MessageBoxes::Answer::Yes : MessageBoxes::Answer::No;
}

} // namespace

MessageBoxes::Answer QtMessageBoxes::show(QWidget *parent, const QString &text, Icon icon, Buttons buttons)
{
    std::unique_ptr<QMessageBox> box(makeBox(parent, text, icon, buttons));
    return toAnswer(buttons, box->exec());
}

void QtMessageBoxes::ask(QWidget *parent, const QString &text, Icon icon, Buttons buttons, Reply reply)
{
    QMessageBox *box = makeBox(parent, text, icon, buttons);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The box is the connection's context, so the connection and the moved reply go away with the
    // box.
    QObject::connect(box, &QMessageBox::finished, box,
        [buttons, reply = std::move(reply)](int result) {
            if (reply)
                reply(toAnswer(buttons, result));
        });
    box->open();
}
