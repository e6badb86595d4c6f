#include "messagebox.h"

#include <QMessageBox>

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

MessageBoxes::Answer QtMessageBoxes::show(QWidget *parent, const QString &text, Icon icon, Buttons buttons)
{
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
    const auto qbuttons = buttons == Buttons::YesNo ? (QMessageBox::Yes | QMessageBox::No)
                                                    : QMessageBox::StandardButtons(QMessageBox::Ok);
    QMessageBox box(qicon, QStringLiteral("Mailvane"), text, qbuttons, parent);
    const int result = box.exec();
    if (buttons == Buttons::Ok)
        return Answer::Ok;
    return result == QMessageBox::Yes ? Answer::Yes : Answer::No;
}
