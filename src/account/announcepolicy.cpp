/*
 * Decides whether a new message is announced. The constructor brings the address lists to trimmed
 * lower case and reduces the own address with addressOf(), and fromSettings() builds a policy from
 * an account's stored keys. announces() turns a From header into a bare address with addressOf(),
 * then checks it in turn against the own address, the never list and the only list through
 * matches(). All rules are fixed at construction, so each later call compares lower-case text
 * only.
 */
#include "announcepolicy.h"

#include "accountsettings.h"

#include <QRegularExpression>

AnnouncePolicy::AnnouncePolicy(
    Notify notify, QStringList onlyFrom, QStringList neverFrom, QString ownAddress, bool sound)
    : m_notify(notify)
    , m_onlyFrom(std::move(onlyFrom))
    , m_neverFrom(std::move(neverFrom))
    , m_ownAddress(addressOf(ownAddress))
    , m_sound(sound)
{
    // addressOf() lowers the sender, so the entries are lowered here to let matches() compare with
    // ==; " Example.ORG " becomes "example.org".
    for (QString &entry : m_onlyFrom)
        entry = entry.trimmed().toLower();
    for (QString &entry : m_neverFrom)
        entry = entry.trimmed().toLower();
}

AnnouncePolicy AnnouncePolicy::fromSettings(const AccountSettings &settings)
{
    using Key = AccountSettings::Key;
    // An online account's user comes from the desktop, not from the file.
    const QString user = settings.isOnline() ? QString() : settings.text(Key::UserName).trimmed();
    return AnnouncePolicy(settings.notifies() ? Notify::All : Notify::None,
        parseList(settings.text(Key::NotifyOnlyFrom)), parseList(settings.text(Key::NeverNotifyFrom)), user,
        settings.sound());
}

bool AnnouncePolicy::announces(const QString &from, bool spam) const
{
    if (m_notify == Notify::None || spam)
        return false;
    const QString address = addressOf(from);
    // With no own address known (an online account, or a user name that is no address) this check
    // is skipped.
    if (!m_ownAddress.isEmpty() && address == m_ownAddress)
        return false;
    // The never list is checked first, so a sender on both lists is silenced.
    if (matches(address, m_neverFrom))
        return false;
    // A sender nobody knows is on no list of wanted ones.
    return m_onlyFrom.isEmpty() || matches(address, m_onlyFrom);
}

QString AnnouncePolicy::addressOf(const QString &from)
{
    QString address = from.trimmed();
    // "Name <address>": the last angle brackets hold it.
    const qsizetype open = address.lastIndexOf(u'<');
    if (open >= 0) {
        const qsizetype close = address.indexOf(u'>', open);
        address = address.mid(open + 1, close < 0 ? -1 : close - open - 1).trimmed();
    }
    const qsizetype at = address.lastIndexOf(u'@');
    // No '@', an '@' at the start or end, or a blank left inside means no address: "@x.org" and
    // "a@" both give empty.
    if (at <= 0 || at == address.size() - 1 || address.contains(u' '))
        return QString();
    return address.toLower();
}

QStringList AnnouncePolicy::parseList(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    return text.split(separators, Qt::SkipEmptyParts);
}

bool AnnouncePolicy::matches(const QString &address, const QStringList &patterns)
{
    if (address.isEmpty())
        return false;
    const QString domain = address.mid(address.lastIndexOf(u'@') + 1);
    for (const QString &pattern : patterns) {
        if (pattern.isEmpty())
            continue;
        // A pattern with '@' after its first character is a whole address and matches only
        // exactly. One starting with '@' falls through as a domain.
        if (pattern.indexOf(u'@') > 0) {
            if (address == pattern)
                return true;
            continue;
        }
        const QString wanted = pattern.startsWith(u'@') ? pattern.mid(1) : pattern;
        // A domain covers itself and its subdomains but not lookalikes: "example.org" matches
        // "mail.example.org" through ".example.org", but not "badexample.org". A lone "@" leaves
        // wanted empty and matches nothing.
        if (!wanted.isEmpty() && (domain == wanted || domain.endsWith(u'.' + wanted)))
            return true;
    }
    return false;
}
