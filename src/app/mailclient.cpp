/*
 * Launches an account's mail client. The configured command is split into words and each "%a" is
 * replaced by the account address. The program is looked up and then started detached. When no
 * command is set, the desktop's mailto handler is used instead.
 */
#include "mailclient.h"

#include "accountsettings.h"
#include "desktoplauncher.h"
#include "process.h"

#include <QProcess>
#include <QUrl>

QStringList MailClient::commandLine(const QString &command, const QString &address)
{
    QStringList words = QProcess::splitCommand(command);
    for (QString &word : words)
        word.replace(QLatin1String("%a"), address);
    return words;
}

QString MailClient::open(const AccountSettings &account)
{
    const QStringList words = commandLine(account.mailClient(), account.address());
    if (words.isEmpty() || words.first().isEmpty()) {
        // A bare "mailto:" opens the program without writing to anyone.
        if (DesktopLauncher::current().openUrl(QUrl(QStringLiteral("mailto:"))))
            return QString();
        return tr("No mail program is set up on this desktop.");
    }
    ProgramStarter &starter = ProgramStarter::current();
    const QString program = words.first();
    // Looked up first, so a missing program gets its own message instead of a failed start.
    if (starter.findProgram(program).isEmpty())
        return tr("The mail client \"%1\" was not found.").arg(program);
    if (!starter.startDetached(program, words.mid(1)))
        return tr("The mail client \"%1\" could not be started.").arg(program);
    return QString();
}
