// Reading a server name as the user writes it, and the stored security
// choice: settings written before the choice existed must keep working.

#include "privatehome.h"
#include "serveraddress.h"

#include <QTest>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

class TestServerAddress : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void readSecurity_data();
    void readSecurity();
    void storedForm_data();
    void storedForm();
    void readProtocol_data();
    void readProtocol();
    void protocolPorts();
};

void TestServerAddress::parse_data()
{
    // Each row holds the text as typed, the host and port it should give, and the problem text;
    // parse stops at a non-empty problem, so the host and port columns of those rows go unchecked.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port"); // -1: none given
    QTest::addColumn<QString>("problem");

    QTest::newRow("name") << "pop.example.net"
                          << "pop.example.net" << -1 << QString();
    QTest::newRow("name and port") << "pop.example.net:995"
                                   << "pop.example.net" << 995 << QString();
    // Blanks around the whole entry are dropped before host and port are split.
    QTest::newRow("blanks around") << "  pop.example.net:110 "
                                   << "pop.example.net" << 110 << QString();
    QTest::newRow("address and port") << "127.0.0.1:2110"
                                      << "127.0.0.1" << 2110 << QString();
    // An unbracketed IPv6 address is taken whole as the host, with no port split off its last
    // colon; a port needs the bracketed form.
    QTest::newRow("bare IPv6 address") << "::1"
                                       << "::1" << -1 << QString();
    QTest::newRow("bracketed IPv6") << "[::1]"
                                    << "::1" << -1 << QString();
    QTest::newRow("bracketed IPv6 and port") << "[fe80::1]:995"
                                             << "fe80::1" << 995 << QString();
    // Ports run from 1 to 65535: 0 and 65536 are refused, and the message quotes the port part as
    // typed, as it does for "pop3".
    QTest::newRow("port 0") << "pop.example.net:0"
                            << "pop.example.net" << -1 << "Bad port: 0";
    QTest::newRow("port too high") << "pop.example.net:65536"
                                   << "pop.example.net" << -1 << "Bad port: 65536";
    QTest::newRow("port not a number") << "pop.example.net:pop3"
                                       << "pop.example.net" << -1 << "Bad port: pop3";
    // An unclosed bracket, or text after "]" that is not ":port", gives the plain "Bad server
    // name".
    QTest::newRow("bracket not closed") << "[::1:995" << QString() << -1 << "Bad server name";
    QTest::newRow("junk after bracket") << "[::1]995"
                                        << "::1" << -1 << "Bad server name";
}

void TestServerAddress::parse()
{
    QFETCH(QString, name);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, problem);
    const ServerAddress address = parseServerName(name);
    QCOMPARE(address.problem, problem);
    if (!problem.isEmpty())
        return;
    QCOMPARE(address.host, host);
    // has_value is checked before the value, so an absent port is not read.
    QCOMPARE(address.port.has_value(), port >= 0);
    if (port >= 0)
        QCOMPARE(int(*address.port), port);
}

void TestServerAddress::readSecurity_data()
{
    // stored is what the settings hold, null when the key is absent; serverName supplies the port
    // used when stored names no known choice.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("serverName");
    QTest::addColumn<Security>("want");

    // Files from before the choice: plaintext, except where the user had
    // already pointed the account at the TLS port.
    QTest::newRow("absent, no port") << QString() << "pop.example.net" << Security::None;
    QTest::newRow("absent, port 110") << QString() << "pop.example.net:110" << Security::None;
    // With no stored choice only the implicit-TLS ports 995 and 993 give Tls; 1995 shows the port
    // is matched as a number, not as text ending in 995.
    QTest::newRow("absent, port 995") << QString() << "pop.example.net:995" << Security::Tls;
    QTest::newRow("absent, IPv6 port 995") << QString() << "[::1]:995" << Security::Tls;
    QTest::newRow("absent, other port") << QString() << "pop.example.net:1995" << Security::None;
    // Unrecognised text such as "ssl" or "yes" is treated as absent and falls back to the port.
    QTest::newRow("unknown, port 110") << "ssl"
                                       << "pop.example.net:110" << Security::None;
    QTest::newRow("unknown, port 995") << "yes"
                                       << "pop.example.net:995" << Security::Tls;
    // A name that does not parse yields no port, so the fallback is None.
    QTest::newRow("absent, bad name") << QString() << "[pop" << Security::None;
    // A stored choice wins over the port.
    QTest::newRow("tls") << "tls"
                         << "pop.example.net" << Security::Tls;
    QTest::newRow("tls, port 110") << "tls"
                                   << "pop.example.net:110" << Security::Tls;
    QTest::newRow("starttls") << "starttls"
                              << "pop.example.net" << Security::StartTls;
    QTest::newRow("starttls, port 995") << "starttls"
                                        << "pop.example.net:995" << Security::StartTls;
    QTest::newRow("none, port 995") << "none"
                                    << "pop.example.net:995" << Security::None;
    // Case and surrounding blanks are ignored: " StartTLS " reads as StartTls.
    QTest::newRow("case and blanks") << " StartTLS "
                                     << "pop.example.net" << Security::StartTls;
    QTest::newRow("TLS upper case") << "TLS"
                                    << "pop.example.net:110" << Security::Tls;
    // An empty string counts as absent just like a null one, and IMAP's ports count in the
    // fallback although readSecurity is given no protocol.
    QTest::newRow("absent, IMAP's TLS port") << ""
                                             << "imap.example.net:993" << Security::Tls;
    QTest::newRow("absent, IMAP's plain port") << ""
                                               << "imap.example.net:143" << Security::None;
}

void TestServerAddress::readSecurity()
{
    QFETCH(QString, stored);
    QFETCH(QString, serverName);
    QFETCH(Security, want);
    // The leading :: reaches the free function, which the slot of the same name would otherwise
    // hide.
    QCOMPARE(::readSecurity(stored, serverName), want);
}

void TestServerAddress::storedForm_data()
{
    QTest::addColumn<Security>("security");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port");

    // These texts are what readSecurity parses from settings, so each must stay readable exactly
    // as written here.
    QTest::newRow("SSL/TLS") << Security::Tls << "tls" << 995;
    // STARTTLS and no security share port 110, since STARTTLS starts as plaintext on the ordinary
    // port.
    QTest::newRow("STARTTLS") << Security::StartTls << "starttls" << 110;
    QTest::newRow("none") << Security::None << "none" << 110;
}

void TestServerAddress::storedForm()
{
    QFETCH(Security, security);
    QFETCH(QString, text);
    QFETCH(int, port);
    QCOMPARE(securityText(security), text);
    QCOMPARE(int(defaultPort(security)), port);
    // What is written reads back as the same choice, whatever the port.
    QCOMPARE(::readSecurity(securityText(security), QStringLiteral("pop.example.net:995")), security);
    QCOMPARE(::readSecurity(securityText(security), QStringLiteral("pop.example.net")), security);
}

void TestServerAddress::readProtocol_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("serverName");
    // -1: not a protocol; the account does not check.
    QTest::addColumn<int>("want");
    // The enum goes in as int so that -1 can share the column as the marker for no protocol.
    const int pop3 = int(Protocol::Pop3);
    const int imap = int(Protocol::Imap);

    // Absent or blank text falls back to the port: 993 and 143 mean IMAP, other ports and no port
    // mean POP3, so 995 stays POP3.
    QTest::newRow("absent") << ""
                            << "mail.example.net" << pop3;
    QTest::newRow("absent, port 995") << ""
                                      << "mail.example.net:995" << pop3;
    QTest::newRow("absent, port 993") << ""
                                      << "mail.example.net:993" << imap;
    QTest::newRow("absent, port 143") << ""
                                      << "[2001:db8::1]:143" << imap;
    QTest::newRow("blank") << "  "
                           << "mail.example.net:143" << imap;
    // A stored protocol beats the port, so "pop3" on 993 is POP3.
    QTest::newRow("pop3") << "pop3"
                          << "mail.example.net:993" << pop3;
    QTest::newRow("IMAP, case and blanks") << " IMAP "
                                           << "mail.example.net" << imap;
    // Unknown names such as "imap4" or "pop" give no protocol at all, unlike unknown security
    // text, which falls back to the port.
    QTest::newRow("unknown") << "imap4"
                             << "mail.example.net:993" << -1;
    QTest::newRow("pop") << "pop"
                         << "mail.example.net" << -1;
}

void TestServerAddress::readProtocol()
{
    QFETCH(QString, stored);
    QFETCH(QString, serverName);
    QFETCH(int, want);
    const std::optional<Protocol> read = ::readProtocol(stored, serverName);
    // An empty optional becomes -1 to match the table.
    QCOMPARE(read ? int(*read) : -1, want);
    // Round trip: protocolText of the result, read with port 110, must give the same protocol
    // back, so IMAP's stored name outweighs a POP3 port.
    if (read)
        QCOMPARE(::readProtocol(protocolText(*read), QStringLiteral("mail.example.net:110")), read);
}

void TestServerAddress::protocolPorts()
{
    // Default ports depend on protocol and security together: TLS gives 993 or 995, STARTTLS and
    // no security give IMAP's 143, and STARTTLS gives POP3's 110.
    QCOMPARE(defaultPort(Protocol::Imap, Security::Tls), quint16(993));
    QCOMPARE(defaultPort(Protocol::Imap, Security::StartTls), quint16(143));
    QCOMPARE(defaultPort(Protocol::Imap, Security::None), quint16(143));
    QCOMPARE(defaultPort(Protocol::Pop3, Security::Tls), quint16(995));
    QCOMPARE(defaultPort(Protocol::Pop3, Security::StartTls), quint16(110));
}

QTEST_GUILESS_MAIN(TestServerAddress)
#include "tst_serveraddress.moc"
