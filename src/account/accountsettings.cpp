/*
 * Reads and writes one account's section of the settings file. load() copies each known key that
 * is present into fixed arrays indexed by Key. set() and remove() build pending lists that save()
 * writes in a single call. The typed readers interpret the raw texts, and sessionConfig() builds a
 * SessionConfig from them, stopping at the first unusable choice with its reason in `problem`. The
 * Keys table ties each Key to its stored name and blank default, and static asserts hold it to the
 * enum's size and order so that lookups by int(key) stay valid.
 */
#include "accountsettings.h"

#include "certinfo.h"
#include "numtext.h"
#include "settingsfinder.h"
#include "settingsstore.h"

#include <QCoreApplication>

namespace {

struct KeyEntry
{
    AccountSettings::Key key;
    const char *name;
    /// What a blank or absent value reads as.
    const char *fallback;
};

// Every key of an account with its default, in the order of AccountSettings::Key.
constexpr KeyEntry Keys[] = {
    { AccountSettings::Key::Name, "Default", "" },
    { AccountSettings::Key::Tick, "isChecked", "" },
    { AccountSettings::Key::ServerName, "ServerName", "" },
    { AccountSettings::Key::UserName, "UserName", "" },
    { AccountSettings::Key::Password, "Password", "" },
    { AccountSettings::Key::PasswordInKeyring, "PasswordInKeyring", "" },
    // Blank: POP3, or IMAP by the server name's port.
    { AccountSettings::Key::Protocol, "Protocol", "" },
    // Blank: none, or TLS by the server name's port.
    { AccountSettings::Key::Security, "Security", "" },
    // Blank: "auto".
    { AccountSettings::Key::SignIn, "SignIn", "" },
    { AccountSettings::Key::Mailbox, "Mailbox", "INBOX" },
    { AccountSettings::Key::Push, "Push", "1" },
    { AccountSettings::Key::Lines2Preview, "Lines2Preview", "" },
    { AccountSettings::Key::TrustedCertificate, "TrustedCertificate", "" },
    { AccountSettings::Key::OnlineAccount, "OnlineAccount", "" },
    { AccountSettings::Key::OAuthProvider, "OAuthProvider", "" },
    { AccountSettings::Key::OAuthClientId, "OAuthClientId", "" },
    { AccountSettings::Key::OAuthAuthUrl, "OAuthAuthUrl", "" },
    { AccountSettings::Key::OAuthTokenUrl, "OAuthTokenUrl", "" },
    { AccountSettings::Key::OAuthScope, "OAuthScope", "" },
    { AccountSettings::Key::OAuthHosts, "OAuthHosts", "" },
    // Blank: the desktop's handler of mailto: addresses.
    { AccountSettings::Key::MailClient, "MailClient", "" },
    // What of the account's new mail is announced; all of it is counted.
    { AccountSettings::Key::Notify, "Notify", "all" },
    { AccountSettings::Key::NotifyOnlyFrom, "NotifyOnlyFrom", "" },
    { AccountSettings::Key::NeverNotifyFrom, "NeverNotifyFrom", "" },
    { AccountSettings::Key::Sound, "Sound", "1" },
};
// A key added to the enum without a row here, or a row without a key, fails to compile.
static_assert(std::size(Keys) == AccountSettings::KeyCount);

// keyName() and textOrDefault() index Keys by int(key), which needs row i to hold key i; a
// reordered row fails the build here.
constexpr bool keysInOrder()
{
    for (int i = 0; i < AccountSettings::KeyCount; ++i) {
        if (int(Keys[i].key) != i)
            return false;
    }
    return true;
}
static_assert(keysInOrder());

// Every key removeOAuth() drops; the provider, client id, addresses, scope and hosts go together.
constexpr AccountSettings::Key OAuthKeys[] = { AccountSettings::Key::OAuthProvider,
    AccountSettings::Key::OAuthClientId, AccountSettings::Key::OAuthAuthUrl,
    AccountSettings::Key::OAuthTokenUrl, AccountSettings::Key::OAuthScope, AccountSettings::Key::OAuthHosts };

// The check cycle's words, kept in its translation context.
const char *const UnknownProtocolText = QT_TRANSLATE_NOOP("CheckCycle", "Unknown protocol");
const char *const NoImapText = QT_TRANSLATE_NOOP("CheckCycle", "IMAP is not available");
const char *const UnknownSecurityText = QT_TRANSLATE_NOOP("CheckCycle", "Unknown connection security: %1");
const char *const UnknownSignInText = QT_TRANSLATE_NOOP("CheckCycle", "Unknown sign-in method: %1");

// The texts are only marked where they are declared and are translated here when used, so they
// follow the language in force at call time.
QString cycleText(const char *text)
{
    return QCoreApplication::translate("CheckCycle", text);
}

// `problem` is optional for every reader; with a null pointer the reason is dropped.
void tell(QString *problem, const QString &text)
{
    if (problem)
        *problem = text;
}

} // namespace

AccountSettings::AccountSettings(int slot)
    : m_slot(slot)
{ }

AccountSettings AccountSettings::load(int slot)
{
    AccountSettings settings(slot);
    // Keys absent from the section stay empty and not present; names the table lacks are not read
    // here at all.
    const QHash<QString, QString> stored = ReadSection(DecimalText(slot));
    for (const KeyEntry &entry : Keys) {
        const auto it = stored.constFind(QLatin1String(entry.name));
        if (it == stored.constEnd())
            continue;
        settings.m_values[int(entry.key)] = *it;
        settings.m_present[int(entry.key)] = true;
    }
    return settings;
}

QString AccountSettings::keyName(Key key)
{
    return QLatin1String(Keys[int(key)].name);
}

QString AccountSettings::textOrDefault(Key key) const
{
    const QString &value = m_values[int(key)];
    // Only a blank value falls back, after trimming: "  " in Mailbox reads as "INBOX", while a
    // stored "0" in Push stays "0".
    return value.trimmed().isEmpty() ? QLatin1String(Keys[int(key)].fallback) : value;
}

void AccountSettings::set(Key key, const QString &text)
{
    m_values[int(key)] = text;
    m_present[int(key)] = true;
    const QString name = keyName(key);
    // Setting a key cancels a pending removal. A second set() of the same name overwrites its
    // pending entry in place, so each name is written once, at the position of its first set().
    m_removed.removeAll(name);
    for (auto &change : m_changed) {
        if (change.first == name) {
            change.second = text;
            return;
        }
    }
    m_changed.append({ name, text });
}

void AccountSettings::remove(Key key)
{
    m_values[int(key)].clear();
    m_present[int(key)] = false;
    const QString name = keyName(key);
    // Removing drops any pending write of the key, so save() never both writes and removes one
    // name.
    m_changed.removeIf([&name](const auto &change) { return change.first == name; });
    if (!m_removed.contains(name))
        m_removed.append(name);
}

bool AccountSettings::save()
{
    // With nothing pending there is no write at all, and it reports success.
    if (m_changed.isEmpty() && m_removed.isEmpty())
        return true;
    // After a failed write the pending lists stay, so a later save() tries the same changes again.
    if (!WriteSettings(DecimalText(m_slot), m_changed, m_removed))
        return false;
    m_changed.clear();
    m_removed.clear();
    return true;
}

std::optional<qint16> AccountSettings::tick() const
{
    // The text is read as a number and rounded to a whole one; only 0, 1 or 2 is accepted, so -1
    // or 3 gives nothing.
    const qint64 tick = RoundHalfEven(ReadNumber(text(Key::Tick)));
    if (tick < 0 || tick > 2)
        return std::nullopt;
    return qint16(tick);
}

void AccountSettings::setTick(qint16 tick)
{
    set(Key::Tick, DecimalText(tick));
}

bool AccountSettings::passwordInKeyring() const
{
    // Only a value reading as 1 counts; blank or any other number means the password is not in the
    // keyring.
    return ReadNumber(text(Key::PasswordInKeyring)) == 1;
}

QString AccountSettings::filePassword() const
{
    return ScrambleText(text(Key::Password));
}

bool AccountSettings::signsInWithBrowser() const
{
    // Both must hold: SignIn is "oauth2" in any case, and a provider is stored. "oauth2" without a
    // provider is not a browser sign-in.
    return text(Key::SignIn).trimmed().compare(QLatin1String("oauth2"), Qt::CaseInsensitive) == 0
        && !text(Key::OAuthProvider).trimmed().isEmpty();
}

std::optional<qint16> AccountSettings::lines2Preview() const
{
    return ToInt16Whole(text(Key::Lines2Preview));
}

bool AccountSettings::push() const
{
    // Push and Sound default to "1" when blank, so only a stored "0" (also with spaces around it)
    // turns them off.
    return textOrDefault(Key::Push).trimmed() != QLatin1String("0");
}

bool AccountSettings::notifies() const
{
    // A blank value, or any word but "none" in any case, allows announcements.
    return text(Key::Notify).trimmed().compare(QLatin1String("none"), Qt::CaseInsensitive) != 0;
}

bool AccountSettings::sound() const
{
    return textOrDefault(Key::Sound).trimmed() != QLatin1String("0");
}

QString AccountSettings::address() const
{
    const QString user = text(Key::UserName).trimmed();
    // A bare login name is no address; "@" first or last is no address either.
    const qsizetype at = user.indexOf(u'@');
    // For example, "ann@host" is kept; "ann", "@host", "ann@" and "ann b@host" give empty.
    if (at <= 0 || at == user.size() - 1 || user.contains(u' '))
        return QString();
    return user;
}

std::optional<Protocol> AccountSettings::protocol(QString *problem) const
{
    // An online account always reports IMAP, whatever its Protocol key says.
    if (isOnline())
        return Protocol::Imap;
    const std::optional<Protocol> protocol = readProtocol(text(Key::Protocol), text(Key::ServerName));
    if (!protocol)
        tell(problem, cycleText(UnknownProtocolText));
    return protocol;
}

std::optional<Security> AccountSettings::security(QString *problem) const
{
    // The desktop says how to reach an online account's server.
    const QString stored = isOnline() ? QString() : text(Key::Security);
    // For an online account both the stored choice and the server name are passed as empty, so the
    // result rests on blank input, and a failure shows an empty value.
    const std::optional<Security> security
        = readKnownSecurity(stored, isOnline() ? QString() : text(Key::ServerName));
    // A mistyped choice must never fall back to sending the password in clear.
    if (!security)
        tell(problem, cycleText(UnknownSecurityText).arg(stored.trimmed()));
    return security;
}

std::optional<QString> AccountSettings::signIn(QString *problem) const
{
    const QString signIn = text(Key::SignIn).trimmed();
    if (!isKnownSignIn(signIn)) {
        // A mistyped choice must never fall back to another way of signing in.
        tell(problem, cycleText(UnknownSignInText).arg(signIn));
        return std::nullopt;
    }
    // Lowered only after the check, so "OAuth2" and "oauth2" give the same config.
    return signIn.toLower();
}

OAuthSettings AccountSettings::oauth() const
{
    OAuthSettings s = OAuthSettings::make(text(Key::OAuthProvider), text(Key::OAuthClientId),
        text(Key::OAuthAuthUrl), text(Key::OAuthTokenUrl), text(Key::OAuthScope));
    // The hosts are separated by spaces; runs of spaces make no empty entries.
    s.hosts = text(Key::OAuthHosts).split(u' ', Qt::SkipEmptyParts);
    // Signed in before tokens were tied to servers: the provider's own, or
    // the account's server, the one it was signed in for.
    if (s.hosts.isEmpty())
        s.hosts = oauthServerHosts(s.provider, text(Key::ServerName));
    return s;
}

void AccountSettings::setOAuth(const OAuthSettings &s)
{
    // A known provider's addresses come with the program, not from the file.
    const bool other = s.provider == QLatin1String("other");
    set(Key::OAuthProvider, s.provider);
    set(Key::OAuthClientId, s.clientId);
    set(Key::OAuthAuthUrl, other ? s.authUrl.toString() : QString());
    set(Key::OAuthTokenUrl, other ? s.tokenUrl.toString() : QString());
    set(Key::OAuthScope, other ? s.scope : QString());
    set(Key::OAuthHosts, s.hosts.join(u' '));
}

void AccountSettings::removeOAuth()
{
    for (const Key key : OAuthKeys)
        remove(key);
}

// The checks run in order: protocol, IMAP availability, security, sign-in. The first that fails
// returns with its reason, so later problems go unreported until it is mended.
std::optional<SessionConfig> AccountSettings::sessionConfig(
    bool imapAvailable, qint16 linesWhenUnset, int serverTimeout, QString *problem) const
{
    SessionConfig config;
    // An online account's server, user and secret come from the desktop at
    // each check.
    const bool online = isOnline();
    // For an online account, ServerName and UserName are left empty here.
    config.ServerName = online ? QString() : text(Key::ServerName);
    const std::optional<Protocol> protocol = this->protocol(problem);
    if (!protocol)
        return std::nullopt;
    config.protocol = *protocol;
    if (config.protocol == Protocol::Imap && !imapAvailable) {
        tell(problem, cycleText(NoImapText));
        return std::nullopt;
    }
    config.Mailbox = mailbox();
    config.Push = push();
    const std::optional<Security> security = this->security(problem);
    if (!security)
        return std::nullopt;
    config.security = *security;
    const std::optional<QString> signIn = this->signIn(problem);
    if (!signIn)
        return std::nullopt;
    config.SignIn = *signIn;
    // An absent or unreadable Lines2Preview takes `linesWhenUnset`.
    config.Lines2Preview = lines2Preview().value_or(linesWhenUnset);
    if (!online)
        config.UserName = text(Key::UserName);
    config.ServerTimeout = serverTimeout;
    config.TrustedCertificate = parseFingerprint(text(Key::TrustedCertificate));
    return config;
}

QStringList oauthServerHosts(const QString &provider, const QString &serverName)
{
    // Any provider but "other" gets the hosts SettingsFinder lists for it; "other" gets only the
    // host of the account's server, or none when that has no host.
    if (provider != QLatin1String("other"))
        return SettingsFinder::oauthServerHosts(provider);
    const QString host = parseServerName(serverName).host;
    return host.isEmpty() ? QStringList() : QStringList { host };
}
