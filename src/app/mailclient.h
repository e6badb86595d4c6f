#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>

class AccountSettings;

/// Opens the program the user reads an account's mail with: the account's
/// "MailClient" command line, or the desktop's own mail program.
class MailClient
{
    Q_DECLARE_TR_FUNCTIONS(MailClient)

public:
    /// `command` split at blanks into the program and its arguments, double
    /// quotes keeping blanks in a word ("""" for a quote itself), nothing
    /// expanded; each "%a" in them replaced by `address`. The address is put in after the split, so it
    /// stays within its own argument whatever it holds.
    static QStringList commandLine(const QString &command, const QString &address);
    /// Opens the mail client of `account`, never through a shell. Empty when
    /// it was started, else what went wrong, in the user's words.
    static QString open(const AccountSettings &account);
};
