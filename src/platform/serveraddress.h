#pragma once

#include <QString>

#include <optional>

/// How an account's connection is protected: TLS from the first byte, TLS
/// started with STLS after the greeting, or none.
enum class Security { None, Tls, StartTls };

/// A server name as the user writes it: "host", "host:port", "[v6]:port" or
/// a bare IPv6 address.
struct ServerAddress
{
    QString host;
    /// Set when the name carries a port.
    std::optional<quint16> port;
    /// Why the name is unusable; empty when it is fine.
    QString problem;
};

ServerAddress parseServerName(const QString &name);

/// The stored "Security" value read for `serverName`: "tls", "starttls" or
/// "none"; absent or unknown means none, except that a server name whose
/// port is 995 (or 993, IMAP's) means TLS, so settings from before the
/// choice keep working.
Security readSecurity(const QString &stored, const QString &serverName);
/// As readSecurity(), but a stored value that is none of "tls", "starttls"
/// or "none" (any case, blanks around ignored) gives nothing: such an
/// account must not connect at all rather than go out in clear.
std::optional<Security> readKnownSecurity(const QString &stored, const QString &serverName);
/// The stored form of `security`.
QString securityText(Security security);
/// "localhost" or a loopback address: a name that never leaves this machine.
bool isLoopbackHost(const QString &host);
/// The port used when the server name gives none.
quint16 defaultPort(Security security);

/// The mail protocol an account speaks.
enum class Protocol { Pop3, Imap };

/// The stored "Protocol" value read for `serverName`: "pop3" or "imap", any
/// case. Absent or empty means POP3, except that a server name whose port is
/// 993 or 143 means IMAP. nullopt for any other value: such an account does
/// not check.
std::optional<Protocol> readProtocol(const QString &stored, const QString &serverName);
/// The stored form of `protocol`.
QString protocolText(Protocol protocol);
/// The port used when the server name gives none.
quint16 defaultPort(Protocol protocol, Security security);
