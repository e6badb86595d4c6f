#include "dovecot.h"
#include "privatebus.h"
#include "privatehome.h"
#include "settingsstore.h"
#include "singleinstance.h"
#include "statusbus.h"
#include "statuscommands.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <memory>

// Never the user's own home, settings or session bus, also when run by hand.
MAILVANE_PRIVATE_HOME()

namespace {

const QString MailUser = QStringLiteral("alice");
const QString MailPassword = QStringLiteral("s3cret pw");
const QString ImapUser = QStringLiteral("carol");
constexpr int ClientTimeoutMs = 20000;

QByteArray sample(int i)
{
    return "From: Sender " + QByteArray::number(i) + " <s" + QByteArray::number(i)
        + "@example.org>\r\nSubject: Note " + QByteArray::number(i)
        + "\r\nDate: Tue, 15 Oct 2002 10:20:30 +0700\r\nMessage-ID: <note" + QByteArray::number(i)
        + "@example.org>\r\n\r\nline one\r\nline two\r\n";
}

/// `key` of every account in a --status object, as compact JSON.
QByteArray column(const QJsonObject &status, const char *key)
{
    QJsonArray values;
    for (const QJsonValue &account : status.value(QStringLiteral("accounts")).toArray())
        values.append(account.toObject().value(QLatin1String(key)));
    return QJsonDocument(values).toJson(QJsonDocument::Compact);
}

/// What a run of the program on the command line left behind.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

/// The built program on a private session bus with four accounts: a POP3
/// and an IMAP mailbox on Dovecot, one whose server never answers, and
/// one whose login Dovecot refuses. Its D-Bus service, and the command-line
/// questions scripts and status bars ask it. The slots run as one story:
/// not running, started, checked, new mail by a check and by push, ended.
class TestStatusBus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void jsonLine_data();
    void jsonLine();
    void notRunning_data();
    void notRunning();
    void version();
    void startedWithoutACheck();
    void getAccountsIsTyped();
    void checkFromTheCommandLine();
    void newMailIsSignalled();
    void watchEndsWithTheProgram();

private:
    /// Runs the program with `arguments` where there is no display at all,
    /// and waits (with the event loop running, for the mail server's proxy)
    /// for its end.
    Run runClient(const QStringList &arguments);
    /// The JSON object of `mailvane --status`.
    QJsonObject status();
    /// Lines --watch printed so far.
    QList<QByteArray> watchLines();
    QString programOutput();

    PrivateBus m_bus;
    std::unique_ptr<DovecotServer> m_dovecot;
    std::unique_ptr<DovecotServer> m_imap;
    QProcess m_program;
    QProcess m_watch;
    QByteArray m_watchOut;
    QByteArray m_programOutput;
    QTcpServer m_silent;
    /// The end of the quiet hours the program starts in.
    QDateTime m_quietUntil;
};

void TestStatusBus::initTestCase()
{
    QCOMPARE(PrivateHome::problem({ SettingsFilePath() }), QString());
    if (!m_bus.start()) {
        if (m_bus.isUnavailable())
            QSKIP(qPrintable(m_bus.errorString()));
        QFAIL(qPrintable(m_bus.errorString()));
    }
    m_bus.exportAsSessionBus();
    QCOMPARE(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    StatusBus::registerTypes();

    m_dovecot = std::make_unique<DovecotServer>();
    if (!m_dovecot->start()) {
        if (m_dovecot->isUnavailable())
            QSKIP(qPrintable(QStringLiteral("Dovecot cannot run here: ") + m_dovecot->errorString()));
        QFAIL(qPrintable(m_dovecot->diagnostics()));
    }
    QVERIFY(m_dovecot->addUser(MailUser, MailPassword));
    QVERIFY(m_dovecot->addMessage(MailUser, sample(1)));
    QVERIFY(m_dovecot->addMessage(MailUser, sample(2)));
    m_imap = std::make_unique<DovecotServer>();
    m_imap->setProtocol(DovecotServer::Protocol::Imap);
    QVERIFY2(m_imap->start(), qPrintable(m_imap->diagnostics()));
    QVERIFY(m_imap->addUser(ImapUser, MailPassword));
    QVERIFY(m_imap->addMessage(ImapUser, sample(10)));

    // A server that takes the connection and never says a word: each check
    // of the third account lasts the server timeout, long enough for any
    // listener to see it running, then fails.
    QVERIFY(m_silent.listen(QHostAddress::LocalHost));

    // The program reads the same private settings as this test.
    WriteSetting(QStringLiteral("0"), QStringLiteral("Default"), QStringLiteral("Alice"));
    WriteSetting(QStringLiteral("0"), QStringLiteral("ServerName"),
        QStringLiteral("%1:%2").arg(m_dovecot->host()).arg(m_dovecot->proxyPort()));
    WriteSetting(QStringLiteral("0"), QStringLiteral("UserName"), MailUser);
    WriteSetting(QStringLiteral("0"), QStringLiteral("Password"), ScrambleText(MailPassword));
    WriteSetting(QStringLiteral("0"), QStringLiteral("SignIn"), QStringLiteral("password"));
    WriteSetting(QStringLiteral("0"), QStringLiteral("Lines2Preview"), QStringLiteral("1"));
    WriteSetting(QStringLiteral("0"), QStringLiteral("isChecked"), QStringLiteral("1"));
    WriteSetting(QStringLiteral("1"), QStringLiteral("Default"), QStringLiteral("Work"));
    WriteSetting(QStringLiteral("1"), QStringLiteral("ServerName"),
        QStringLiteral("%1:%2").arg(m_imap->host()).arg(m_imap->proxyPort()));
    WriteSetting(QStringLiteral("1"), QStringLiteral("Protocol"), QStringLiteral("imap"));
    WriteSetting(QStringLiteral("1"), QStringLiteral("UserName"), ImapUser);
    WriteSetting(QStringLiteral("1"), QStringLiteral("Password"), ScrambleText(MailPassword));
    WriteSetting(QStringLiteral("1"), QStringLiteral("SignIn"), QStringLiteral("password"));
    WriteSetting(QStringLiteral("1"), QStringLiteral("isChecked"), QStringLiteral("1"));
    WriteSetting(QStringLiteral("2"), QStringLiteral("Default"), QStringLiteral("Nowhere \"quoted\""));
    WriteSetting(QStringLiteral("2"), QStringLiteral("ServerName"),
        QStringLiteral("127.0.0.1:%1").arg(m_silent.serverPort()));
    WriteSetting(QStringLiteral("2"), QStringLiteral("UserName"), QStringLiteral("bob"));
    WriteSetting(QStringLiteral("2"), QStringLiteral("isChecked"), QStringLiteral("1"));
    // A user Dovecot does not know: a refused login pauses the account.
    WriteSetting(QStringLiteral("3"), QStringLiteral("Default"), QStringLiteral("Refused"));
    WriteSetting(QStringLiteral("3"), QStringLiteral("ServerName"),
        QStringLiteral("%1:%2").arg(m_dovecot->host()).arg(m_dovecot->proxyPort()));
    WriteSetting(QStringLiteral("3"), QStringLiteral("UserName"), QStringLiteral("mallory"));
    WriteSetting(QStringLiteral("3"), QStringLiteral("Password"), ScrambleText(QStringLiteral("guess")));
    WriteSetting(QStringLiteral("3"), QStringLiteral("SignIn"), QStringLiteral("password"));
    WriteSetting(QStringLiteral("3"), QStringLiteral("isChecked"), QStringLiteral("1"));
    WriteSetting(QStringLiteral("Options"), QStringLiteral("isCheckOnStart"), QStringLiteral("0"));
    WriteSetting(QStringLiteral("Options"), QStringLiteral("isAlwaysOnline"), QStringLiteral("1"));
    WriteSetting(QStringLiteral("Options"), QStringLiteral("ExitConfirm"), QStringLiteral("0"));
    WriteSetting(QStringLiteral("Options"), QStringLiteral("ServerTimeout"), QStringLiteral("2"));
    // Quiet hours around the time of the run (local time is UTC here).
    const QDateTime now = QDateTime::currentDateTime();
    WriteSetting(
        QStringLiteral("Options"), QStringLiteral("QuietFrom"), now.addSecs(-7200).toString("HH:mm"));
    WriteSetting(QStringLiteral("Options"), QStringLiteral("QuietTo"), now.addSecs(7200).toString("HH:mm"));
    m_quietUntil
        = QDateTime(now.date(), QTime::fromString(now.addSecs(7200).toString("HH:mm"), "HH:mm"), Qt::UTC);
    if (m_quietUntil < now)
        m_quietUntil = m_quietUntil.addDays(1);
}

void TestStatusBus::cleanupTestCase()
{
    for (QProcess *process : { &m_watch, &m_program }) {
        if (process->state() == QProcess::NotRunning)
            continue;
        process->kill();
        process->waitForFinished(5000);
    }
    if (m_dovecot)
        m_dovecot->stop();
    if (m_imap)
        m_imap->stop();
    m_bus.stop();
}

Run TestStatusBus::runClient(const QStringList &arguments)
{
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A window or a QApplication would need this display, which is not there.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    client.setProcessEnvironment(env);
    QSignalSpy finished(&client, &QProcess::finished);
    client.start(QStringLiteral(MAILVANE_BINARY), arguments);
    Run run;
    if (!client.waitForStarted(10000) || !finished.wait(ClientTimeoutMs)) {
        client.kill();
        client.waitForFinished(5000);
        return run;
    }
    run.exitCode = client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -1;
    run.out = client.readAllStandardOutput();
    run.err = client.readAllStandardError();
    return run;
}

QJsonObject TestStatusBus::status()
{
    const Run run = runClient({ QStringLiteral("--status") });
    if (run.exitCode != 0 || !run.out.endsWith('\n') || run.out.count('\n') != 1) {
        qWarning(
            "--status: exit %d, out '%s', err '%s'", run.exitCode, run.out.constData(), run.err.constData());
        return {};
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(run.out, &error);
    if (error.error != QJsonParseError::NoError)
        qWarning("--status printed no JSON: %s", run.out.constData());
    return document.object();
}

QList<QByteArray> TestStatusBus::watchLines()
{
    m_watchOut += m_watch.readAllStandardOutput();
    QList<QByteArray> lines = m_watchOut.split('\n');
    // What follows the last line end is not a line yet.
    lines.removeLast();
    return lines;
}

QString TestStatusBus::programOutput()
{
    m_programOutput += m_program.readAll();
    return QString::fromLocal8Bit(m_programOutput).right(3000);
}

void TestStatusBus::jsonLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << QStringLiteral("Work");
    QTest::newRow("quote and backslash") << QStringLiteral("say \"hi\" C:\\mail");
    QTest::newRow("control characters") << QStringLiteral("line\nbreak\ttab\x01\x1f");
    QTest::newRow("outside the BMP") << QStringLiteral("post \U0001F4EC box \u00e9");
}

void TestStatusBus::jsonLine()
{
    // Whatever a server or the settings hold stays one line of valid JSON
    // that reads back as it was.
    QFETCH(QString, text);
    BusAccount account;
    account.index = 4;
    account.name = text;
    account.protocol = QStringLiteral("imap");
    account.count = 7;
    account.newCount = 2;
    account.state = QStringLiteral("failed");
    account.error = text;
    const QByteArray line = StatusCommands::statusJson({ account, account });
    QVERIFY(!line.contains('\n'));
    QVERIFY(line.startsWith("{\"total\":14,\"new\":4,\"accounts\":[{\"index\":4,"));
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonObject first = object.value(QStringLiteral("accounts")).toArray().at(1).toObject();
    QCOMPARE(first.value(QStringLiteral("name")).toString(), text);
    QCOMPARE(first.value(QStringLiteral("error")).toString(), text);
    QCOMPARE(first.keys().size(), 8);

    // Whether the program is quiet follows the accounts, the rest unchanged.
    const QByteArray quiet = StatusCommands::statusJson({ account }, QStringLiteral("2026-03-03T07:00:00Z"));
    QVERIFY(quiet.startsWith(StatusCommands::statusJson({ account }).chopped(1) + ','));
    QVERIFY(quiet.endsWith(R"(],"quiet":true,"quietUntil":"2026-03-03T07:00:00Z"})"));
    QVERIFY(StatusCommands::statusJson({ account }, QString()).endsWith(R"(],"quiet":false})"));
    QCOMPARE(StatusCommands::statusJson({ account }, std::nullopt), StatusCommands::statusJson({ account }));
}

void TestStatusBus::notRunning_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("status") << QStringList { QStringLiteral("--status") };
    QTest::newRow("watch") << QStringList { QStringLiteral("--watch") };
    QTest::newRow("check") << QStringList { QStringLiteral("--check") };
    // A toolkit option is not a row of one-letter options (-r -e -v ...).
    QTest::newRow("status after -reverse")
        << QStringList { QStringLiteral("-reverse"), QStringLiteral("--status") };
}

void TestStatusBus::notRunning()
{
    QFETCH(QStringList, arguments);
    QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(StatusBus::Service));
    const Run run = runClient(arguments);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, QByteArray("Mailvane is not running\n"));
    QCOMPARE(run.out, QByteArray());
    // A question never takes the place of the program it asks.
    QVERIFY(!QFile::exists(SingleInstance::socketPath()));
}

void TestStatusBus::version()
{
    const Run run = runClient({ QStringLiteral("--version") });
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("Mailvane " MAILVANE_VERSION "\n"));
}

void TestStatusBus::startedWithoutACheck()
{
    m_program.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_program.setProcessEnvironment(env);
    m_program.start(QStringLiteral(MAILVANE_BINARY), { QStringLiteral("--hidden") });
    QVERIFY2(m_program.waitForStarted(10000), qPrintable(m_program.errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT(
        QDBusConnection::sessionBus().interface()->isServiceRegistered(StatusBus::Service),
        qPrintable(programOutput()), 30000);

    const QJsonObject object = status();
    QCOMPARE(object.value(QStringLiteral("total")), QJsonValue(0));
    QCOMPARE(object.value(QStringLiteral("new")), QJsonValue(0));
    // Only the configured strips, by their places in the settings.
    QCOMPARE(column(object, "index"), QByteArray("[0,1,2,3]"));
    QCOMPARE(column(object, "name"), QByteArray(R"(["Alice","Work","Nowhere \"quoted\"","Refused"])"));
    QCOMPARE(column(object, "protocol"), QByteArray(R"(["pop3","imap","pop3","pop3"])"));
    QCOMPARE(column(object, "count"), QByteArray("[0,0,0,0]"));
    QCOMPARE(column(object, "new"), QByteArray("[0,0,0,0]"));
    QCOMPARE(column(object, "state"), QByteArray(R"(["ok","ok","ok","ok"])"));
    QCOMPARE(column(object, "lastChecked"), QByteArray(R"(["","","",""])"));
    QCOMPARE(column(object, "error"), QByteArray(R"(["","","",""])"));
    QCOMPARE(object.value(QStringLiteral("quiet")), QJsonValue(true));
    QCOMPARE(object.value(QStringLiteral("quietUntil")), QJsonValue(m_quietUntil.toString(Qt::ISODate)));
    // Nothing asked the server anything.
    QCOMPARE(m_dovecot->clientLines(), QStringList());
    QCOMPARE(m_imap->clientLines(), QStringList());

    // --watch says how things stand at once.
    m_watch.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    m_watch.start(QStringLiteral(MAILVANE_BINARY), { QStringLiteral("--watch") });
    QVERIFY(m_watch.waitForStarted(10000));
    QTRY_COMPARE_WITH_TIMEOUT(watchLines().size(), 1, 20000);
    QCOMPARE(QJsonDocument::fromJson(watchLines().at(0)).object(), object);
}

void TestStatusBus::getAccountsIsTyped()
{
    QVERIFY(m_program.state() == QProcess::Running);
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
        StatusBus::Service, StatusBus::Path, StatusBus::Interface, QStringLiteral("GetAccounts")));
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    QCOMPARE(reply.signature(), QStringLiteral("a(ussuusss)"));
    const QList<BusAccount> accounts = qdbus_cast<QList<BusAccount>>(reply.arguments().value(0));
    QCOMPARE(accounts.size(), 4);
    QCOMPARE(accounts.at(0).name, QStringLiteral("Alice"));
    QCOMPARE(accounts.at(1).protocol, QStringLiteral("imap"));
    QCOMPARE(accounts.at(2).index, 2u);
    QCOMPARE(accounts.at(3).state, QStringLiteral("ok"));

    // The signals as scripts see them described.
    const QDBusMessage introspection
        = bus.call(QDBusMessage::createMethodCall(StatusBus::Service, StatusBus::Path,
            QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect")));
    const QString xml = introspection.arguments().value(0).toString().simplified();
    for (const QString &expected :
        { QStringLiteral("<signal name=\"CountChanged\"> <arg name=\"total\" type=\"u\" direction=\"out\"/>"),
            QStringLiteral("<signal name=\"NewMail\"> <arg name=\"index\" type=\"u\" direction=\"out\"/> "
                           "<arg name=\"sender\" type=\"s\" direction=\"out\"/> "
                           "<arg name=\"subject\" type=\"s\" direction=\"out\"/>"),
            QStringLiteral("<signal name=\"AccountsChanged\">"), QStringLiteral("<method name=\"CheckNow\">"),
            QStringLiteral("<method name=\"GetAccounts\"> <arg type=\"a(ussuusss)\" direction=\"out\"/>") })
        QVERIFY2(xml.contains(expected), qPrintable(expected + QLatin1Char('\n') + xml));
}

void TestStatusBus::checkFromTheCommandLine()
{
    QDBusInterface service(
        StatusBus::Service, StatusBus::Path, StatusBus::Interface, QDBusConnection::sessionBus());
    QVERIFY(service.isValid());
    QSignalSpy counts(&service, SIGNAL(CountChanged(uint)));
    QVERIFY(counts.isValid());
    const qsizetype watched = watchLines().size();
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);

    const Run run = runClient({ QStringLiteral("--check") });
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(run.out, QByteArray());
    // A second request while the check runs leaves it alone (the window's
    // GO would disconnect it).
    QCOMPARE(service.call(QStringLiteral("CheckNow")).type(), QDBusMessage::ReplyMessage);

    // Every account's part is over: checked, watching, timed out, refused.
    QJsonObject object;
    QTRY_VERIFY2_WITH_TIMEOUT(
        (object = status(), column(object, "state")) == QByteArray(R"(["ok","watching","failed","paused"])"),
        qPrintable(QJsonDocument(object).toJson(QJsonDocument::Compact) + QLatin1Char('\n')
            + m_dovecot->clientLines().join(u'|') + QLatin1Char('\n') + programOutput()),
        30000);
    const QStringList pop = m_dovecot->clientLines();
    QCOMPARE(pop.count(QStringLiteral("USER ") + MailUser), 1);
    QVERIFY(pop.contains(QStringLiteral("QUIT")));
    QVERIFY(pop.contains(QStringLiteral("USER mallory")));
    QVERIFY(m_imap->clientLines().filter(QStringLiteral(" IDLE")).size() >= 1);

    QCOMPARE(object.value(QStringLiteral("total")), QJsonValue(3));
    // The first check of an account announces what it finds.
    QCOMPARE(object.value(QStringLiteral("new")), QJsonValue(3));
    QCOMPARE(column(object, "count"), QByteArray("[2,1,0,0]"));
    QCOMPARE(column(object, "new"), QByteArray("[2,1,0,0]"));
    const QJsonArray accounts = object.value(QStringLiteral("accounts")).toArray();
    QCOMPARE(accounts.at(0).toObject().value(QStringLiteral("error")), QJsonValue(QString()));
    QCOMPARE(accounts.at(1).toObject().value(QStringLiteral("error")), QJsonValue(QString()));
    QVERIFY(!accounts.at(2).toObject().value(QStringLiteral("error")).toString().isEmpty());
    QCOMPARE(
        accounts.at(3).toObject().value(QStringLiteral("error")), QJsonValue(QStringLiteral("Login failed")));
    for (const QJsonValue &account : accounts) {
        const QString checked = account.toObject().value(QStringLiteral("lastChecked")).toString();
        QVERIFY2(checked.endsWith(u'Z'), qPrintable(checked));
        const QDateTime at = QDateTime::fromString(checked, Qt::ISODate);
        QVERIFY2(at.isValid() && at >= before && at <= QDateTime::currentDateTimeUtc(), qPrintable(checked));
    }

    QTRY_VERIFY_WITH_TIMEOUT(!counts.isEmpty(), 20000);
    QCOMPARE(counts.last().value(0).toUInt(), 3u);

    // --watch followed: its last line is how things stand now, and one on
    // the way said the silent server's account was being checked.
    QTRY_COMPARE_WITH_TIMEOUT(QJsonDocument::fromJson(watchLines().last()).object(), object, 20000);
    bool sawChecking = false;
    for (const QByteArray &line : watchLines().mid(watched))
        sawChecking
            = sawChecking || column(QJsonDocument::fromJson(line).object(), "state").contains("\"checking\"");
    QVERIFY2(sawChecking, m_watchOut.constData());
}

void TestStatusBus::newMailIsSignalled()
{
    QDBusInterface service(
        StatusBus::Service, StatusBus::Path, StatusBus::Interface, QDBusConnection::sessionBus());
    QVERIFY(service.isValid());
    QSignalSpy counts(&service, SIGNAL(CountChanged(uint)));
    QSignalSpy news(&service, SIGNAL(NewMail(uint, QString, QString)));
    QVERIFY(counts.isValid() && news.isValid());
    // The match rules are in place once a later call has its answer.
    QVERIFY(service.call(QStringLiteral("GetAccounts")).type() == QDBusMessage::ReplyMessage);

    // By a check.
    QVERIFY(m_dovecot->addMessage(MailUser, sample(3)));
    m_dovecot->resetProxy();
    QCOMPARE(service.call(QStringLiteral("CheckNow")).type(), QDBusMessage::ReplyMessage);
    QTRY_VERIFY_WITH_TIMEOUT(!news.isEmpty(), 30000);
    QCOMPARE(news.at(0).value(0).toUInt(), 0u);
    QCOMPARE(news.at(0).value(1).toString(), QStringLiteral("Sender 3 <s3@example.org>"));
    QCOMPARE(news.at(0).value(2).toString(), QStringLiteral("Note 3"));
    QTRY_VERIFY_WITH_TIMEOUT(!counts.isEmpty(), 10000);
    QCOMPARE(counts.last().value(0).toUInt(), 4u);
    // The check is over; the IMAP account watched all along, left to push
    // as a periodic check leaves it, so it keeps what its last check found.
    QJsonObject object;
    QTRY_VERIFY_WITH_TIMEOUT(
        (object = status(), column(object, "state")) == QByteArray(R"(["ok","watching","failed","paused"])"),
        30000);
    QCOMPARE(news.size(), 1);
    // A script's check is no GO: the refused account stays paused and its
    // wrong password is not sent again.
    QVERIFY2(!m_dovecot->clientLines().contains(QStringLiteral("USER mallory")),
        qPrintable(m_dovecot->clientLines().join(u'|')));
    QCOMPARE(column(object, "new"), QByteArray("[1,1,0,0]"));

    // By push, without a check.
    m_imap->resetProxy();
    QVERIFY(m_imap->addMessage(ImapUser, sample(11)));
    QTRY_COMPARE_WITH_TIMEOUT(news.size(), 2, 30000);
    QCOMPARE(news.at(1).value(0).toUInt(), 1u);
    QCOMPARE(news.at(1).value(1).toString(), QStringLiteral("Sender 11 <s11@example.org>"));
    QCOMPARE(news.at(1).value(2).toString(), QStringLiteral("Note 11"));
    QTRY_COMPARE_WITH_TIMEOUT(counts.last().value(0).toUInt(), 5u, 10000);
    QVERIFY(m_imap->clientLines().filter(QStringLiteral("SEARCH")).size() >= 1);
    QCOMPARE(m_dovecot->clientLines().count(QStringLiteral("USER ") + MailUser), 1);

    object = status();
    QCOMPARE(object.value(QStringLiteral("total")), QJsonValue(5));
    QCOMPARE(object.value(QStringLiteral("new")), QJsonValue(3));
    QCOMPARE(column(object, "count"), QByteArray("[3,2,0,0]"));
    QCOMPARE(column(object, "new"), QByteArray("[1,2,0,0]"));
    QCOMPARE(column(object, "state"), QByteArray(R"(["ok","watching","failed","paused"])"));

    // A burst by push is one notification, but still one NewMail per message.
    for (int i = 12; i <= 14; ++i)
        QVERIFY(m_imap->addMessage(ImapUser, sample(i)));
    QTRY_COMPARE_WITH_TIMEOUT(news.size(), 5, 30000);
    for (int i = 2; i < 5; ++i) {
        QCOMPARE(news.at(i).value(0).toUInt(), 1u);
        QCOMPARE(news.at(i).value(2).toString(), QStringLiteral("Note %1").arg(10 + i));
    }
    // Counted on top of the two it had.
    QCOMPARE(column(status(), "new"), QByteArray("[1,5,0,0]"));
}

void TestStatusBus::watchEndsWithTheProgram()
{
    QVERIFY(m_watch.state() == QProcess::Running);
    QSignalSpy watchEnded(&m_watch, &QProcess::finished);
    QSignalSpy programEnded(&m_program, &QProcess::finished);
    m_program.terminate();
    QTRY_VERIFY_WITH_TIMEOUT(!programEnded.isEmpty(), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!watchEnded.isEmpty(), 15000);
    QCOMPARE(m_watch.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_watch.exitCode(), 1);
    QCOMPARE(m_watch.readAllStandardError(), QByteArray("Mailvane is not running\n"));

    const Run run = runClient({ QStringLiteral("--status") });
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out, QByteArray());
}

QTEST_GUILESS_MAIN(TestStatusBus)
#include "tst_statusbus.moc"
