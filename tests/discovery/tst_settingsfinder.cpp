/*
 * Tests SettingsFinder, which turns an e-mail address into incoming mail server settings. The
 * small pieces are checked directly: parsing a provider's XML configuration, ranking offers, the
 * built-in provider list and domain extraction. find checks the whole asynchronous search against
 * an HTTPS file server, a scripted SRV resolver and scripted IMAP and POP3 servers, all reached
 * through SettingsLookup's host map. Each find row fixes which sources answer, then checks the
 * source, server, sign-in hint and notes in the single finished signal. It also checks that no
 * server saw a sign-in and that the address went only to the provider's host.
 */
#include "httpsfileserver.h"
#include "privatehome.h"
#include "scriptedserver.h"
#include "settingsfinder.h"
#include "settingslookup.h"
#include "testcerts.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

// Keeps the test off the user's real home; initTestCase checks the result.
MAILVANE_PRIVATE_HOME()

using Offers = QList<ServerOffer>;
using SrvTable = QMap<QString, QList<SrvRecord>>;
// Declared so these types can be QFETCH columns and can travel in the QVariant that QSignalSpy
// records.
Q_DECLARE_METATYPE(std::optional<Protocol>)
Q_DECLARE_METATYPE(FoundSettings)
Q_DECLARE_METATYPE(FoundSettings::Source)

namespace {

// Wraps the given incomingServer elements in a clientConfig document for example.test with a fixed
// outgoing server, so rows vary only the incoming part.
QByteArray config(const QByteArray &servers)
{
    return "<?xml version=\"1.0\"?>\n<clientConfig version=\"1.1\"><emailProvider id=\"example.test\">"
           "<domain>example.test</domain><displayName>Example</displayName>"
        + servers + "<outgoingServer type=\"smtp\"><hostname>smtp.example.test</hostname></outgoingServer>"
        + "</emailProvider></clientConfig>";
}

// Builds one incomingServer element. The arguments go in unescaped, which lets rows place raw
// markup such as an entity or several authentication elements. By default the user is the full
// address and sign-in is a cleartext password.
QByteArray server(const QByteArray &type, const QByteArray &host, const QByteArray &port,
    const QByteArray &socket, const QByteArray &user = "%EMAILADDRESS%",
    const QByteArray &auth = "<authentication>password-cleartext</authentication>")
{
    return "<incomingServer type=\"" + type + "\"><hostname>" + host + "</hostname><port>" + port
        + "</port><socketType>" + socket + "</socketType><username>" + user + "</username>" + auth
        + "</incomingServer>";
}

QString describe(const ServerOffer &o)
{
    return QStringLiteral("%1 %2:%3 %4 %5%6")
        .arg(protocolText(o.protocol), o.host)
        .arg(o.port)
        .arg(securityText(o.security), o.userName, o.oauth2Only ? QStringLiteral(" oauth2") : QString());
}

// Builds an offer that is never oauth2-only, for the ranking rows.
ServerOffer offer(Protocol p, const QString &host, quint16 port, Security s, const QString &user = {})
{
    return ServerOffer { p, host, port, s, user, false };
}

// True if any line the client sent looks like a sign-in, ignoring case. For example, "p2 LOGOUT"
// and "p1 CAPABILITY" do not match, while "AUTHENTICATE" or "USER u" would.
bool signsIn(const QStringList &lines)
{
    return std::any_of(lines.begin(), lines.end(), [](const QString &l) {
        const QString upper = l.toUpper();
        return upper.contains(QLatin1String("LOGIN")) || upper.startsWith(QLatin1String("USER"))
            || upper.startsWith(QLatin1String("PASS")) || upper.contains(QLatin1String("AUTH"));
    });
}

} // namespace

class tst_SettingsFinder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void parseConfiguration_data();
    void parseConfiguration();
    void best_data();
    void best();
    void knownProvider_data();
    void knownProvider();
    void addresses_data();
    void addresses();
    void find_data();
    void find();
    void findIsBounded();

private:
    // Created in initTestCase; provides the example.test certificate and key and the CA that
    // find's lookup trusts.
    std::unique_ptr<TestCertificates> m_certs;
};

void tst_SettingsFinder::initTestCase()
{
    // QVERIFY2 prints the reported problem, so a failure says why.
    QVERIFY2(PrivateHome::problem().isEmpty(), qPrintable(PrivateHome::problem()));
    m_certs = std::make_unique<TestCertificates>();
    // Without an openssl command no certificates can be made, so the test skips.
    if (!m_certs->create()) {
        if (m_certs->isUnavailable())
            QSKIP("no openssl command");
        QFAIL(qPrintable(m_certs->errorString()));
    }
}

void tst_SettingsFinder::parseConfiguration_data()
{
    QTest::addColumn<QByteArray>("xml");
    // An empty list means parseConfiguration must return nullopt.
    QTest::addColumn<QStringList>("expected"); // empty: not found

    // The socket type "SSL" reads as tls and "STARTTLS" as starttls, and the user becomes the
    // whole address.
    QTest::newRow("imap and pop3") << config(server("imap", "imap.example.test", "993", "SSL")
        + server("pop3", "pop.example.test", "110", "STARTTLS"))
                                   << QStringList { "imap imap.example.test:993 tls user@example.test",
                                          "pop3 pop.example.test:110 starttls user@example.test" };
    QTest::newRow("local part and domain")
        << config(server("imap", "mail.%EMAILDOMAIN%", "143", "plain", "%EMAILLOCALPART%"))
        << QStringList { "imap mail.example.test:143 none user" };
    // OAuth2 as the only method marks the offer oauth2-only, but with a password method beside it
    // the offer is not.
    QTest::newRow("oauth2 only") << config(server("imap", "imap.example.test", "993", "SSL", "%EMAILADDRESS%",
        "<authentication>OAuth2</authentication>"))
                                 << QStringList { "imap imap.example.test:993 tls user@example.test oauth2" };
    QTest::newRow("oauth2 or password")
        << config(server("imap", "imap.example.test", "993", "SSL", "%EMAILADDRESS%",
               "<authentication>OAuth2</authentication><authentication>password-encrypted</authentication>"))
        << QStringList { "imap imap.example.test:993 tls user@example.test" };
    // An offer with only methods the finder lacks is dropped, and with nothing left the result is
    // nullopt.
    QTest::newRow("only a method we lack") << config(server(
        "imap", "imap.example.test", "993", "SSL", "%EMAILADDRESS%", "<authentication>NTLM</authentication>"))
                                           << QStringList();
    // A bad server is dropped on its own; the other servers in the document still count.
    QTest::newRow("bad server dropped, good kept")
        << config(server("imap", "imap.example.test", "99999", "SSL")
               + server("pop3", "pop.example.test", "995", "SSL"))
        << QStringList { "pop3 pop.example.test:995 tls user@example.test" };
    // These rows pin the accepted port range at 1 to 65535: 0, 65536 and "99x" are refused, while
    // 65535 passes.
    QTest::newRow("port 0") << config(server("imap", "imap.example.test", "0", "SSL")) << QStringList();
    QTest::newRow("port 65536") << config(server("imap", "imap.example.test", "65536", "SSL"))
                                << QStringList();
    QTest::newRow("port not a number")
        << config(server("imap", "imap.example.test", "99x", "SSL")) << QStringList();
    QTest::newRow("port 65535") << config(server("imap", "imap.example.test", "65535", "SSL"))
                                << QStringList { "imap imap.example.test:65535 tls user@example.test" };
    // An unknown socket type, an invalid host name or a user name with a line end drops the
    // server.
    QTest::newRow("unknown socket type")
        << config(server("imap", "imap.example.test", "993", "TLS1.3")) << QStringList();
    QTest::newRow("host with a blank")
        << config(server("imap", "imap example.test", "993", "SSL")) << QStringList();
    QTest::newRow("host with a dash at the end")
        << config(server("imap", "imap-.example.test", "993", "SSL")) << QStringList();
    QTest::newRow("host with a slash")
        << config(server("imap", "evil.test/x", "993", "SSL")) << QStringList();
    QTest::newRow("user name with a line end")
        << config(server("imap", "imap.example.test", "993", "SSL", "a&#10;b")) << QStringList();
    QTest::newRow("exchange only") << config(server("exchange", "ews.example.test", "443", "SSL"))
                                   << QStringList();
    // chopped(5) cuts off the end of the closing tag. Like the mismatched tag in the next row,
    // this discards the whole document even after a valid server.
    QTest::newRow("broken xml") << config(server("imap", "imap.example.test", "993", "SSL")).chopped(5)
                                << QStringList();
    QTest::newRow("broken after the server") << config(server("imap", "imap.example.test", "993", "SSL"))
                                                    .replace("</emailProvider>", "</emailprovider>")
                                             << QStringList();
    // Servers count only inside emailProvider within clientConfig.
    QTest::newRow("another root") << QByteArray(
        "<html><body>" + server("imap", "imap.example.test", "993", "SSL") + "</body></html>")
                                  << QStringList();
    QTest::newRow("empty") << QByteArray() << QStringList();
    QTest::newRow("server outside a provider") << QByteArray(
        "<clientConfig>" + server("imap", "imap.example.test", "993", "SSL") + "</clientConfig>")
                                               << QStringList();
}

void tst_SettingsFinder::parseConfiguration()
{
    QFETCH(QByteArray, xml);
    QFETCH(QStringList, expected);
    // The address supplies the values for the placeholders.
    const std::optional<Offers> offers
        = SettingsFinder::parseConfiguration(xml, QStringLiteral("user@example.test"));
    // "Nothing usable" is nullopt, never an empty list.
    QCOMPARE(offers.has_value(), !expected.isEmpty());
    QStringList got;
    for (const ServerOffer &o : offers.value_or(Offers()))
        got << describe(o);
    QCOMPARE(got, expected);
}

void tst_SettingsFinder::best_data()
{
    QTest::addColumn<Offers>("offers");
    QTest::addColumn<std::optional<Protocol>>("picked");
    QTest::addColumn<QString>("expected");

    const ServerOffer popTls = offer(Protocol::Pop3, "pop", 995, Security::Tls);
    const ServerOffer popStart = offer(Protocol::Pop3, "pop", 110, Security::StartTls);
    const ServerOffer imapTls = offer(Protocol::Imap, "imap", 993, Security::Tls);
    const ServerOffer imapStart = offer(Protocol::Imap, "imap", 143, Security::StartTls);
    const ServerOffer imapPlain = offer(Protocol::Imap, "imap", 143, Security::None);
    const std::optional<Protocol> none;
    // These rows fix the order. Security ranks first, tls over starttls over none. At equal
    // security IMAP beats POP3, so popTls beats imapStart.
    QTest::newRow("imap before pop3") << Offers { popTls, imapTls } << none << describe(imapTls);
    QTest::newRow("tls before starttls") << Offers { imapStart, popTls } << none << describe(popTls);
    // A picked protocol wins when offered and is then ranked by security, e.g. popTls over
    // popStart. When no offer uses it, the ranking above decides.
    QTest::newRow("pop3 picked") << Offers { imapTls, popStart, popTls } << std::optional(Protocol::Pop3)
                                 << describe(popTls);
    QTest::newRow("pop3 picked, none offered")
        << Offers { imapStart, imapTls } << std::optional(Protocol::Pop3) << describe(imapTls);
    QTest::newRow("plain only as the last choice")
        << Offers { imapPlain, popStart } << none << describe(popStart);
    QTest::newRow("plain when nothing else") << Offers { imapPlain } << none << describe(imapPlain);
    // An empty list gives nullopt, which the check shows as an empty string.
    QTest::newRow("nothing") << Offers() << none << QString();
}

void tst_SettingsFinder::best()
{
    QFETCH(Offers, offers);
    QFETCH(std::optional<Protocol>, picked);
    QFETCH(QString, expected);
    const std::optional<ServerOffer> chosen = SettingsFinder::best(offers, picked);
    QCOMPARE(chosen ? describe(*chosen) : QString(), expected);
}

void tst_SettingsFinder::knownProvider_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<std::optional<Protocol>>("picked");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("signIn");

    const std::optional<Protocol> none;
    QTest::newRow("gmail") << "someone@gmail.com" << none << "imap imap.gmail.com:993 tls someone@gmail.com"
                           << "app-password-or-oauth2";
    QTest::newRow("gmail, pop3 picked") << "someone@GMAIL.com" << std::optional(Protocol::Pop3)
                                        << "pop3 pop.gmail.com:995 tls someone@GMAIL.com"
                                        << "app-password-or-oauth2";
    QTest::newRow("outlook.com") << "a@outlook.com" << none
                                 << "imap outlook.office365.com:993 tls a@outlook.com oauth2"
                                 << "oauth2";
    QTest::newRow("hotmail") << "a@hotmail.com" << none
                             << "imap outlook.office365.com:993 tls a@hotmail.com oauth2"
                             << "oauth2";
    QTest::newRow("yahoo") << "a@yahoo.com" << none << "imap imap.mail.yahoo.com:993 tls a@yahoo.com"
                           << "app-password";
    QTest::newRow("icloud") << "first.last@icloud.com" << none << "imap imap.mail.me.com:993 tls first.last"
                            << "app-password";
    QTest::newRow("icloud, pop3 picked, has none")
        << "x@me.com" << std::optional(Protocol::Pop3) << "imap imap.mail.me.com:993 tls x"
        << "app-password";
    QTest::newRow("fastmail") << "a@fastmail.com" << none << "imap imap.fastmail.com:993 tls a@fastmail.com"
                              << "app-password";
    // An empty sign-in hint means the entry has none.
    QTest::newRow("gmx") << "a@gmx.de" << none << "imap imap.gmx.net:993 tls a@gmx.de"
                         << "";
    QTest::newRow("web.de") << "a@web.de" << std::optional(Protocol::Pop3)
                            << "pop3 pop3.web.de:995 tls a@web.de"
                            << "";
    QTest::newRow("proton") << "a@proton.me" << none << "imap 127.0.0.1:1143 starttls a@proton.me"
                            << "bridge";
    QTest::newRow("unknown") << "a@example.test" << none << ""
                             << "";
    // Only the exact domain matches: a subdomain of a listed domain, like an unknown domain, gives
    // nullopt.
    QTest::newRow("subdomain of a known one") << "a@mail.gmail.com" << none << ""
                                              << "";
}

void tst_SettingsFinder::knownProvider()
{
    QFETCH(QString, address);
    QFETCH(std::optional<Protocol>, picked);
    QFETCH(QString, expected);
    QFETCH(QString, signIn);
    const std::optional<FoundSettings> found = SettingsFinder::knownProvider(address, picked);
    QCOMPARE(found ? describe(found->server) : QString(), expected);
    // Source, hint and provider name are checked only when an entry was found.
    if (found) {
        QCOMPARE(found->source, FoundSettings::Source::KnownProviders);
        QCOMPARE(found->signIn, signIn);
        QVERIFY(!found->providerName.isEmpty());
    }
}

void tst_SettingsFinder::addresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("domain");
    // The domain comes back lower-cased and trimmed. The split is at the last "@", so a quoted "@"
    // in the local part still works.
    QTest::newRow("plain") << "a@Example.Test"
                           << "example.test";
    QTest::newRow("blanks around") << "  a@example.test "
                                   << "example.test";
    QTest::newRow("quoted @ in the local part") << "\"a@b\"@example.test"
                                                << "example.test";
    // An address with no "@", no local part, no dot in the domain, an IP literal, a blank, an
    // underscore or a slash gives an empty domain.
    QTest::newRow("no at") << "example.test"
                           << "";
    QTest::newRow("no local part") << "@example.test"
                                   << "";
    QTest::newRow("no dot") << "a@localhost"
                            << "";
    QTest::newRow("address literal") << "a@127.0.0.1"
                                     << "";
    QTest::newRow("blank inside") << "a b@example.test"
                                  << "";
    QTest::newRow("bad label") << "a@exa_mple.test"
                               << "";
    QTest::newRow("path") << "a@example.test/x"
                          << "";
}

void tst_SettingsFinder::addresses()
{
    QFETCH(QString, address);
    QFETCH(QString, domain);
    QCOMPARE(SettingsFinder::domainOf(address), domain);
}

// The whole search against servers in the test: the provider's files over
// HTTPS, service records from the test's resolver, scripted mail servers.
void tst_SettingsFinder::find_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("autoconfig"); // empty: 404
    QTest::addColumn<QByteArray>("wellKnown"); // empty: 404
    // Maps each SRV query name to the records the resolver answers. A name missing from the map
    // gets an empty list.
    QTest::addColumn<SrvTable>("srv");
    // "host:port" of a TLS IMAP (993), a plain POP3 with STLS (110), a plain IMAP without STARTTLS (143)
    QTest::addColumn<QStringList>("listening");
    QTest::addColumn<std::optional<Protocol>>("picked");
    QTest::addColumn<FoundSettings::Source>("source");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("signIn");
    QTest::addColumn<QString>("note"); // what was found and not taken

    using S = FoundSettings::Source;
    const std::optional<Protocol> none;
    const QByteArray good = config(server("imap", "imap.example.test", "993", "SSL")
        + server("pop3", "pop.example.test", "995", "SSL", "%EMAILLOCALPART%"));
    // The _imaps records differ in their third value, 20 against 10, and the row "malformed file,
    // then dns" expects srv.example.test:1993, the one with 10. The lone "." target with port 0
    // under _pop3s means no such service, as SRV records define it.
    const SrvTable srv { { "_imaps._tcp.example.test",
                             { { "low.example.test", 993, 20, 0 }, { "srv.example.test", 1993, 10, 0 } } },
        { "_pop3s._tcp.example.test", { { ".", 0, 0, 0 } } },
        { "_pop3._tcp.example.test", { { "pop.example.test", 110, 0, 0 } } } };
    // Only TLS IMAP on imap.example.test:993 answers when the finder tries hosts itself.
    const QStringList probed { "imap.example.test:993" };

    // The provider's file wins even though the DNS and trying rows show those sources would
    // answer.
    QTest::newRow("provider's file") << "u@example.test" << good << QByteArray() << srv << probed << none
                                     << S::ProviderConfiguration
                                     << "imap imap.example.test:993 tls u@example.test"
                                     << ""
                                     << "";
    // The POP3 entry uses %EMAILLOCALPART%, so the user is "u".
    QTest::newRow("provider's file, pop3 picked")
        << "u@example.test" << good << QByteArray() << srv << probed << std::optional(Protocol::Pop3)
        << S::ProviderConfiguration << "pop3 pop.example.test:995 tls u"
        << ""
        << "";
    QTest::newRow("well-known file") << "u@example.test" << QByteArray() << good << SrvTable()
                                     << QStringList() << none << S::ProviderConfiguration
                                     << "imap imap.example.test:993 tls u@example.test"
                                     << ""
                                     << "";
    // The file at the autoconfig host is used before the well-known file.
    QTest::newRow("first file wins") << "u@example.test"
                                     << config(server("imap", "first.example.test", "993", "SSL")) << good
                                     << SrvTable() << QStringList() << none << S::ProviderConfiguration
                                     << "imap first.example.test:993 tls u@example.test"
                                     << ""
                                     << "";
    // A file that does not parse falls through to DNS rather than ending the search.
    QTest::newRow("malformed file, then dns")
        << "u@example.test" << QByteArray("<clientConfig><emailProvider>") << QByteArray() << srv << probed
        << none << S::Dns << "imap srv.example.test:1993 tls u@example.test"
        << ""
        << "";
    QTest::newRow("dns, pop3 picked: \".\" means none")
        << "u@example.test" << QByteArray() << QByteArray() << srv << probed << std::optional(Protocol::Pop3)
        << S::Dns << "pop3 pop.example.test:110 starttls u@example.test"
        << ""
        << "";
    QTest::newRow("found by trying") << "u@example.test" << QByteArray() << QByteArray() << SrvTable()
                                     << probed << none << S::Trying
                                     << "imap imap.example.test:993 tls u@example.test"
                                     << ""
                                     << "";
    QTest::newRow("found by trying, pop3 with stls")
        << "u@example.test" << QByteArray() << QByteArray() << SrvTable()
        << QStringList { "pop.example.test:110" } << none << S::Trying
        << "pop3 pop.example.test:110 starttls u@example.test"
        << ""
        << "";
    // A listed domain is answered from the list without any file, DNS or server.
    QTest::newRow("known provider") << "u@gmail.com" << QByteArray() << QByteArray() << SrvTable()
                                    << QStringList() << none << S::KnownProviders
                                    << "imap imap.gmail.com:993 tls u@gmail.com"
                                    << "app-password-or-oauth2"
                                    << "";
    QTest::newRow("nothing") << "u@example.test" << QByteArray() << QByteArray() << SrvTable()
                             << QStringList() << none << S::Nothing << ""
                             << ""
                             << "";
    // Without a valid address nothing is looked up, even though every source here would answer.
    QTest::newRow("no address") << "example.test" << good << QByteArray() << srv << probed << none
                                << S::Nothing << ""
                                << ""
                                << "";

    // DNS answers can be forged: they name only servers of the domain or
    // of a known provider, and never outrank the list.
    const SrvTable spoofed { { "_imaps._tcp.outlook.com", { { "imap.evil.example", 993, 0, 0 } } },
        { "_imaps._tcp.example.test", { { "imap.evil.example", 993, 0, 0 } } } };
    QTest::newRow("the list outranks dns")
        << "u@outlook.com" << QByteArray() << QByteArray() << spoofed << QStringList() << none
        << S::KnownProviders << "imap outlook.office365.com:993 tls u@outlook.com oauth2"
        << "oauth2"
        << "";
    // A target outside the domain is refused, and its name is reported as a note.
    QTest::newRow("dns to another domain") << "u@example.test" << QByteArray() << QByteArray() << spoofed
                                           << QStringList() << none << S::Nothing << ""
                                           << ""
                                           << "dns elsewhere: imap.evil.example";
    QTest::newRow("dns to another domain, then trying")
        << "u@example.test" << QByteArray() << QByteArray() << spoofed << probed << none << S::Trying
        << "imap imap.example.test:993 tls u@example.test"
        << ""
        << "dns elsewhere: imap.evil.example";
    // Both targets are refused: the domain must match at a label boundary at the end of the name.
    // The note names imap.badexample.test, the record whose third value is 0.
    QTest::newRow("dns to a look-alike domain")
        << "u@example.test" << QByteArray() << QByteArray()
        << SrvTable { { "_imap._tcp.example.test",
               { { "imap.badexample.test", 143, 0, 0 }, { "example.test.evil.example", 143, 1, 0 } } } }
        << QStringList() << none << S::Nothing << ""
        << ""
        << "dns elsewhere: imap.badexample.test";
    // A stranger's record listed first does not stop the domain's own record from being taken.
    QTest::newRow("dns: the domain's own record after a stranger's")
        << "u@example.test" << QByteArray() << QByteArray()
        << SrvTable { { "_imaps._tcp.example.test",
               { { "imap.evil.example", 993, 0, 0 }, { "mail.example.test", 993, 10, 0 } } } }
        << QStringList() << none << S::Dns << "imap mail.example.test:993 tls u@example.test"
        << ""
        << "";
    const auto imapsAt = [](const char *target) {
        return SrvTable { { "_imaps._tcp.example.test", { { QString::fromLatin1(target), 993, 0, 0 } } } };
    };
    // The target's trailing dot and upper case do not stop it from matching the domain itself.
    QTest::newRow("dns to the domain itself")
        << "u@example.test" << QByteArray() << QByteArray() << imapsAt("Example.Test.") << QStringList()
        << none << S::Dns << "imap example.test:993 tls u@example.test"
        << ""
        << "";
    QTest::newRow("dns to a known provider's server")
        << "u@example.test" << QByteArray() << QByteArray() << imapsAt("imap.gmail.com") << QStringList()
        << none << S::Dns << "imap imap.gmail.com:993 tls u@example.test"
        << ""
        << "";
    // A bare IP address target is refused like a foreign host.
    QTest::newRow("dns to an address") << "u@example.test" << QByteArray() << QByteArray()
                                       << imapsAt("127.0.0.1") << QStringList() << none << S::Nothing << ""
                                       << ""
                                       << "dns elsewhere: 127.0.0.1";
    // A guess never sends a password in the clear.
    QTest::newRow("trying finds only plain text")
        << "u@example.test" << QByteArray() << QByteArray() << SrvTable()
        << QStringList { "imap.example.test:143" } << none << S::Nothing << ""
        << ""
        << "plaintext only: imap.example.test:143";
    // When a STARTTLS server is found, the plaintext-only IMAP server is passed over without a
    // note.
    QTest::newRow("trying finds plain text and stls")
        << "u@example.test" << QByteArray() << QByteArray() << SrvTable()
        << QStringList { "imap.example.test:143", "pop.example.test:110" } << none << S::Trying
        << "pop3 pop.example.test:110 starttls u@example.test"
        << ""
        << "";
}

void tst_SettingsFinder::find()
{
    QFETCH(QString, address);
    QFETCH(QByteArray, autoconfig);
    QFETCH(QByteArray, wellKnown);
    QFETCH(SrvTable, srv);
    QFETCH(QStringList, listening);
    QFETCH(std::optional<Protocol>, picked);
    QFETCH(FoundSettings::Source, source);
    QFETCH(QString, expected);
    QFETCH(QString, signIn);
    QFETCH(QString, note);

    // Both the HTTPS server and the TLS IMAP server use the example.test certificate, which the
    // lookup's CA signs.
    const auto kind = TestCertificates::Kind::ExampleTest;
    HttpsFileServer web;
    QVERIFY(web.listen(m_certs->certificate(kind), m_certs->key(kind)));
    // A file is served only when the row gives one; otherwise the path answers 404.
    if (!autoconfig.isEmpty())
        web.serve("/mail/config-v1.1.xml", { 200, autoconfig, {}, true });
    if (!wellKnown.isEmpty())
        web.serve("/.well-known/autoconfig/mail/config-v1.1.xml", { 200, wellKnown, {}, true });
    FakeImapServer imap;
    imap.setImplicitTls(true);
    QVERIFY(imap.setTlsCertificate(m_certs->certPath(kind), m_certs->keyPath(kind)));
    QVERIFY(imap.listen());
    // Each fake server's script greets and then expects the client to leave; any sign-in line
    // would show up in clientLines.
    imap.addScenario({ "S: * OK ready", "C: p2 LOGOUT" });
    FakePopServer pop;
    QVERIFY(pop.listen());
    // The POP3 server lists STLS in its CAPA answer, while plainImap below advertises no STARTTLS,
    // only AUTH=PLAIN.
    pop.addScenario({ "S: +OK ready", "C: CAPA", "S: +OK", "S: STLS", "S: .", "C: QUIT" });
    FakeImapServer plainImap;
    QVERIFY(plainImap.listen());
    plainImap.addScenario({ "S: * OK ready", "C: p1 CAPABILITY", "S: * CAPABILITY IMAP4rev1 AUTH=PLAIN",
        "S: p1 OK done", "C: p2 LOGOUT" });

    SettingsLookup lookup;
    lookup.setCaCertificates({ m_certs->caCertificate() });
    // Routes the two file hosts on port 443 to the HTTPS server. A listed "host:port" goes to the
    // fake server for its port: 993 to imap, 143 to plainImap, any other to pop. Any other target
    // gets nullopt.
    lookup.setHostMap([&](const QString &host, quint16 port) -> std::optional<SettingsLookup::Route> {
        const QString where = host + u':' + QString::number(port);
        if (where == QLatin1String("autoconfig.example.test:443")
            || where == QLatin1String("example.test:443"))
            return SettingsLookup::Route { QStringLiteral("127.0.0.1"), web.port() };
        if (listening.contains(where))
            return SettingsLookup::Route { QStringLiteral("127.0.0.1"),
                port == 993       ? imap.port()
                    : port == 143 ? plainImap.port()
                                  : pop.port() };
        return std::nullopt;
    });
    QStringList asked;
    // Records every name queried, then answers from the table on the next event-loop turn, so each
    // answer arrives asynchronously.
    lookup.setSrvResolver([&](const QString &name, SettingsLookup::SrvDone done) {
        asked << name;
        const QList<SrvRecord> records = srv.value(name);
        QTimer::singleShot(0, this, [done, records] { done(records); });
    });

    SettingsFinder finder(lookup);
    QSignalSpy spy(&finder, &SettingsFinder::finished);
    finder.find(address, picked);
    // find returns at once and the search runs from the event loop.
    QVERIFY(finder.running());
    QVERIFY(spy.wait(15000));
    const FoundSettings found = spy.at(0).at(0).value<FoundSettings>();
    QCOMPARE(found.source, source);
    // The server is not compared when nothing was found.
    QCOMPARE(found.source == FoundSettings::Source::Nothing ? QString() : describe(found.server), expected);
    QCOMPARE(found.signIn, signIn);
    QStringList notes;
    if (!found.dnsElsewhere.isEmpty())
        notes << QLatin1String("dns elsewhere: ") + found.dnsElsewhere;
    if (!found.plaintextOnly.isEmpty())
        notes << QLatin1String("plaintext only: ") + found.plaintextOnly;
    QCOMPARE(notes.join(QLatin1String("; ")), note);
    // DNS is not even asked about a domain the list knows.
    if (source == FoundSettings::Source::KnownProviders)
        QVERIFY2(asked.isEmpty(), qPrintable(asked.join(u' ')));
    QVERIFY(!finder.running());

    // The address goes to the provider's own host and nowhere else.
    for (const QByteArray &request : web.requests()) {
        // Only the autoconfig host may receive the address, as the emailaddress query value
        // "u%40example.test". No other request may contain it, encoded or raw.
        if (request.contains("Host: autoconfig.example.test"))
            QVERIFY2(request.startsWith("GET /mail/config-v1.1.xml?emailaddress=u%40example.test "), request);
        else
            QVERIFY2(!request.contains("u%40") && !request.contains("u@"), request);
    }
    // No fake server saw a sign-in during a search.
    QVERIFY(!signsIn(imap.clientLines()));
    QVERIFY(!signsIn(pop.clientLines()));
    QVERIFY(!signsIn(plainImap.clientLines()));
    // Exactly one finished signal per search.
    QCOMPARE(spy.size(), 1);
}

// A look-up that never answers holds the search only until its bound.
void tst_SettingsFinder::findIsBounded()
{
    SettingsLookup lookup;
    // No host has a route, so trying can find nothing and only DNS can answer.
    lookup.setHostMap([](const QString &, quint16) { return std::optional<SettingsLookup::Route>(); });
    // The callbacks of queries left unanswered are kept here to be called after the search ends.
    QList<SettingsLookup::SrvDone> never;
    lookup.setSrvResolver([&](const QString &name, SettingsLookup::SrvDone done) {
        // The plain IMAP service answers; the rest hang.
        if (name.startsWith(QLatin1String("_imap._tcp.")))
            QTimer::singleShot(0, this, [done] {
                done({ { QStringLiteral("imap.example.test"), 143, 0, 0 } });
            });
        else
            never << done;
    });
    SettingsFinder finder(lookup);
    // The search is bounded at 300 ms; the elapsed check below allows 50 ms below that.
    finder.setBound(300);
    QSignalSpy spy(&finder, &SettingsFinder::finished);
    QElapsedTimer clock;
    clock.start();
    finder.find(QStringLiteral("u@example.test"), std::nullopt);
    QVERIFY(spy.wait(5000));
    QVERIFY2(clock.elapsed() >= 250, qPrintable(QString::number(clock.elapsed())));
    const FoundSettings found = spy.at(0).at(0).value<FoundSettings>();
    // What DNS had by then counts.
    QCOMPARE(found.source, FoundSettings::Source::Dns);
    // The plain IMAP service from DNS on port 143 is reported as starttls, not none.
    QCOMPARE(describe(found.server), QStringLiteral("imap imap.example.test:143 starttls u@example.test"));
    // Late answers (delivered here and now) change nothing.
    QVERIFY(!never.isEmpty());
    // Late answers arrive after finished, and the spy still holds one signal.
    for (const auto &done : never)
        done({ { QStringLiteral("late.example.test"), 993, 0, 0 } });
    QCOMPARE(spy.size(), 1);
}

// The test needs no GUI; QSignalSpy and the single-shot timers need only the event loop.
QTEST_GUILESS_MAIN(tst_SettingsFinder)
#include "tst_settingsfinder.moc"
