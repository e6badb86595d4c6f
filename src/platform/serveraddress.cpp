/*
 * Parses a server name into host and port and reads stored settings for connection security and
 * mail protocol. When a setting is empty, it is inferred from the port in the server name. It also
 * maps these settings back to text and to default ports, and recognises loopback hosts.
 */
#include "serveraddress.h"

#include <QCoreApplication>
#include <QHostAddress>

ServerAddress parseServerName(const QString &serverName)
{
    ServerAddress address;
    const QString name = serverName.trimmed();
    QString portText;
    // In the bracketed form, "[::1]:993" gives host "::1" and port 993; anything after "]" other
    // than ":port" is rejected.
    if (name.startsWith(u'[')) {
        const qsizetype close = name.indexOf(u']');
        if (close < 0) {
            address.problem = QCoreApplication::translate("ServerAddress", "Bad server name");
            return address;
        }
        address.host = name.mid(1, close - 1);
        const QString rest = name.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':')) {
                address.problem = QCoreApplication::translate("ServerAddress", "Bad server name");
                return address;
            }
            portText = rest.mid(1);
        }
    } else if (name.count(u':') == 1) {
        address.host = name.section(u':', 0, 0);
        portText = name.section(u':', 1);
    } else {
        // A name with two or more colons has no port part, so a bare IPv6 address stays whole.
        address.host = name; // a name, a dotted address or a bare IPv6 address
    }
    // A port part that was found must parse as a number from 1 to 65535. Only the first 20
    // characters of a bad port are quoted in the problem text.
    if (!portText.isNull()) {
        bool ok = false;
        const int value = portText.toInt(&ok);
        if (!ok || value < 1 || value > 65535) {
            address.problem
                = QCoreApplication::translate("ServerAddress", "Bad port: %1").arg(portText.left(20));
            return address;
        }
        address.port = quint16(value);
    }
    return address;
}

Security readSecurity(const QString &stored, const QString &serverName)
{
    const QString value = stored.trimmed().toLower();
    if (value == QLatin1String("tls"))
        return Security::Tls;
    if (value == QLatin1String("starttls"))
        return Security::StartTls;
    if (value == QLatin1String("none"))
        return Security::None;
    // An unrecognised or empty stored value falls back to the port: 995 or 993 means TLS, and any
    // other port or no port means no security.
    const std::optional<quint16> port = parseServerName(serverName).port;
    return port == quint16(995) || port == quint16(993) ? Security::Tls : Security::None;
}

std::optional<Security> readKnownSecurity(const QString &stored, const QString &serverName)
{
    const QString value = stored.trimmed().toLower();
    // Only a non-empty unrecognised value gives nothing; an empty one still goes to the port-based
    // guess.
    if (!value.isEmpty() && value != QLatin1String("tls") && value != QLatin1String("starttls")
        && value != QLatin1String("none"))
        return std::nullopt;
    return readSecurity(stored, serverName);
}

QString securityText(Security security)
{
    switch (security) {
    case Security::Tls:
        return QStringLiteral("tls");
    case Security::StartTls:
        return QStringLiteral("starttls");
    case Security::None:
        break;
    }
    return QStringLiteral("none");
}

quint16 defaultPort(Security security)
{
    return security == Security::Tls ? 995 : 110;
}

std::optional<Protocol> readProtocol(const QString &stored, const QString &serverName)
{
    const QString value = stored.trimmed().toLower();
    if (value == QLatin1String("pop3"))
        return Protocol::Pop3;
    if (value == QLatin1String("imap"))
        return Protocol::Imap;
    // A non-empty unknown protocol gives nothing, while an empty one is guessed from the port: 993
    // or 143 means IMAP, anything else POP3.
    if (!value.isEmpty())
        return std::nullopt;
    const std::optional<quint16> port = parseServerName(serverName).port;
    return port == quint16(993) || port == quint16(143) ? Protocol::Imap : Protocol::Pop3;
}

QString protocolText(Protocol protocol)
{
    return protocol == Protocol::Imap ? QStringLiteral("imap") : QStringLiteral("pop3");
}

quint16 defaultPort(Protocol protocol, Security security)
{
    // IMAP uses 993 with TLS and 143 otherwise. POP3 uses 995 with TLS and 110 for both StartTls
    // and None.
    if (protocol == Protocol::Imap)
        return security == Security::Tls ? 993 : 143;
    return defaultPort(security);
}

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}
