#include "dovecot.h"
#include "privatebus.h"
#include "privatehome.h"
#include "settingsstore.h"
#include "singleinstance.h"
#include "statusbus.h"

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
constexpr int ClientTimeoutMs = 20000;

QByteArray sample(int i)
{
    return "From: Sender " + QByteArray::number(i) + " <s" + QByteArray::number(i)
        + "@example.org>\r\nSubject: Note " + QByteArray::number(i)
        + "\r\nDate: Tue, 15 Oct 2002 10:20:30 +0700\r\nMessage-ID: <note" + QByteArray::number(i)
        + "@example.org>\r\n\r\nline one\r\nline two\r\n";
}

/// What a run of the program on the command line left behind.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

/// The built program on a private session bus with a Dovecot mailbox and
/// an account that cannot connect: its D-Bus service, and the command-line
/// questions scripts and status bars ask it. The slots run as one story:
/// not running, started, checked, new mail, ended.
class TestStatusBus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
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
    QProcess m_program;
    QProcess m_watch;
    QByteArray m_watchOut;
    QByteArray m_programOutput;
    QString m_refusedServer;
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

    // A port nobody listens on: the second account's checks fail at once.
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        m_refusedServer = QStringLiteral("127.0.0.1:%1").arg(probe.serverPort());
    }

    // The program reads the same private settings as this test.
    WriteSetting(QStringLiteral("0"), QStringLiteral("Default"), QStringLiteral("Alice"));
    WriteSetting(QStringLiteral("0"), QStringLiteral("ServerName"),
        QStringLiteral("%1:%2").arg(m_dovecot->host()).arg(m_dovecot->proxyPort()));
    WriteSetting(QStringLiteral("0"), QStringLiteral("UserName"), MailUser);
    WriteSetting(QStringLiteral("0"), QStringLiteral("Password"), ScrambleText(MailPassword));
    WriteSetting(QStringLiteral("0"), QStringLiteral("SignIn"), QStringLiteral("password"));
    WriteSetting(QStringLiteral("0"), QStringLiteral("Lines2Preview"), QStringLiteral("1"));
    WriteSetting(QStringLiteral("0"), QStringLiteral("isChecked"), QStringLiteral("1"));
    WriteSetting(QStringLiteral("2"), QStringLiteral("Default"), QStringLiteral("Nowhere \"quoted\""));
    WriteSetting(QStringLiteral("2"), QStringLiteral("ServerName"), m_refusedServer);
    WriteSetting(QStringLiteral("2"), QStringLiteral("UserName"), QStringLiteral("bob"));
    WriteSetting(QStringLiteral("2"), QStringLiteral("isChecked"), QStringLiteral("1"));
    WriteSetting(QStringLiteral("Options"), QStringLiteral("isCheckOnStart"), QStringLiteral("0"));
    WriteSetting(QStringLiteral("Options"), QStringLiteral("isAlwaysOnline"), QStringLiteral("1"));
    WriteSetting(QStringLiteral("Options"), QStringLiteral("ExitConfirm"), QStringLiteral("0"));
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

void TestStatusBus::notRunning_data()
{
    QTest::addColumn<QString>("option");
    QTest::newRow("status") << QStringLiteral("--status");
    QTest::newRow("watch") << QStringLiteral("--watch");
    QTest::newRow("check") << QStringLiteral("--check");
}

void TestStatusBus::notRunning()
{
    QFETCH(QString, option);
    QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(StatusBus::Service));
    const Run run = runClient({ option });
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
    const QJsonArray accounts = object.value(QStringLiteral("accounts")).toArray();
    // Only the configured strips, by their places in the settings.
    QCOMPARE(accounts.size(), 2);
    const QJsonObject alice = accounts.at(0).toObject();
    QCOMPARE(alice.value(QStringLiteral("index")), QJsonValue(0));
    QCOMPARE(alice.value(QStringLiteral("name")), QJsonValue(QStringLiteral("Alice")));
    QCOMPARE(alice.value(QStringLiteral("protocol")), QJsonValue(QStringLiteral("pop3")));
    QCOMPARE(alice.value(QStringLiteral("count")), QJsonValue(0));
    QCOMPARE(alice.value(QStringLiteral("state")), QJsonValue(QStringLiteral("ok")));
    QCOMPARE(alice.value(QStringLiteral("lastChecked")), QJsonValue(QString()));
    QCOMPARE(alice.value(QStringLiteral("error")), QJsonValue(QString()));
    const QJsonObject nowhere = accounts.at(1).toObject();
    QCOMPARE(nowhere.value(QStringLiteral("index")), QJsonValue(2));
    QCOMPARE(nowhere.value(QStringLiteral("name")), QJsonValue(QStringLiteral("Nowhere \"quoted\"")));
    // Nothing asked the server anything.
    QCOMPARE(m_dovecot->clientLines(), QStringList());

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
    QCOMPARE(accounts.size(), 2);
    QCOMPARE(accounts.at(0).name, QStringLiteral("Alice"));
    QCOMPARE(accounts.at(1).index, 2u);
    QCOMPARE(accounts.at(1).protocol, QStringLiteral("pop3"));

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
    // A second request while the check runs leaves it alone (the window's
    // GO would disconnect it).
    QCOMPARE(service.call(QStringLiteral("CheckNow")).type(), QDBusMessage::ReplyMessage);

    QTRY_VERIFY2_WITH_TIMEOUT(m_dovecot->clientLines().contains(QStringLiteral("QUIT")),
        qPrintable(m_dovecot->clientLines().join(u'|') + QLatin1Char('\n') + programOutput()), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!counts.isEmpty(), 20000);
    QCOMPARE(counts.last().value(0).toUInt(), 2u);

    // Both accounts' parts are over: Alice checked, the other refused.
    QJsonObject object;
    const auto settled = [this, &object] {
        object = status();
        const QJsonArray accounts = object.value(QStringLiteral("accounts")).toArray();
        return accounts.at(0).toObject().value(QStringLiteral("state")) == QStringLiteral("ok")
            && accounts.at(1).toObject().value(QStringLiteral("state")) == QStringLiteral("failed");
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
    QCOMPARE(m_dovecot->clientLines().count(QStringLiteral("USER ") + MailUser), 1);
    QCOMPARE(object.value(QStringLiteral("total")), QJsonValue(2));
    const QJsonArray accounts = object.value(QStringLiteral("accounts")).toArray();
    const QJsonObject alice = accounts.at(0).toObject();
    QCOMPARE(alice.value(QStringLiteral("count")), QJsonValue(2));
    QCOMPARE(alice.value(QStringLiteral("state")), QJsonValue(QStringLiteral("ok")));
    QCOMPARE(alice.value(QStringLiteral("error")), QJsonValue(QString()));
    const QString checked = alice.value(QStringLiteral("lastChecked")).toString();
    QVERIFY2(checked.endsWith(u'Z'), qPrintable(checked));
    const QDateTime at = QDateTime::fromString(checked, Qt::ISODate);
    QVERIFY2(at.isValid() && at >= before && at <= QDateTime::currentDateTimeUtc(), qPrintable(checked));
    const QJsonObject nowhere = accounts.at(1).toObject();
    QCOMPARE(nowhere.value(QStringLiteral("count")), QJsonValue(0));
    QVERIFY(!nowhere.value(QStringLiteral("error")).toString().isEmpty());
    QVERIFY(!nowhere.value(QStringLiteral("lastChecked")).toString().isEmpty());

    // --watch followed: its last line is how things stand now, and one on
    // the way said the check was running.
    QTRY_COMPARE_WITH_TIMEOUT(QJsonDocument::fromJson(watchLines().last()).object(), object, 20000);
    bool sawChecking = false;
    for (const QByteArray &line : watchLines().mid(watched)) {
        const QJsonArray listed
            = QJsonDocument::fromJson(line).object().value(QStringLiteral("accounts")).toArray();
        sawChecking = sawChecking
            || listed.at(0).toObject().value(QStringLiteral("state")) == QStringLiteral("checking");
    }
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

    QVERIFY(m_dovecot->addMessage(MailUser, sample(3)));
    m_dovecot->resetProxy();
    QCOMPARE(service.call(QStringLiteral("CheckNow")).type(), QDBusMessage::ReplyMessage);

    QTRY_VERIFY_WITH_TIMEOUT(!news.isEmpty(), 30000);
    QCOMPARE(news.size(), 1);
    QCOMPARE(news.at(0).value(0).toUInt(), 0u);
    QCOMPARE(news.at(0).value(1).toString(), QStringLiteral("Sender 3 <s3@example.org>"));
    QCOMPARE(news.at(0).value(2).toString(), QStringLiteral("Note 3"));
    QTRY_VERIFY_WITH_TIMEOUT(!counts.isEmpty(), 10000);
    QCOMPARE(counts.last().value(0).toUInt(), 3u);

    const QJsonObject object = status();
    QCOMPARE(object.value(QStringLiteral("total")), QJsonValue(3));
    QCOMPARE(object.value(QStringLiteral("new")), QJsonValue(1));
    QCOMPARE(object.value(QStringLiteral("accounts")).toArray().at(0).toObject().value(QStringLiteral("new")),
        QJsonValue(1));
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
