// Acting on new mail from its notification: a stand-in notification service
// on a private session bus that shows actions, the check cycle's accounts
// against Dovecot, and a second client that reads what the server holds.

#include "checkcycle.h"
#include "dbusmockservice.h"
#include "dovecot.h"
#include "imapsession.h"
#include "mailactions.h"
#include "notifier.h"
#include "popsession.h"
#include "privatebus.h"
#include "privatehome.h"
#include "scriptedserver.h"
#include "sessionrecorder.h"
#include "settingsstore.h"
#include "timers.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// MailActions::offer turns found NewMail into NotificationActions, and a DBusNotifier shows them
// on a private bus where a mock notification daemon is registered. emitFromDaemon has that daemon
// send ActionInvoked, and the notifier's actionInvoked is connected to MailActions::invoke, which
// acts through the CheckCycle's account. No window takes part: six SessionRecorder strips supply
// the tick and status callbacks and record what each session shows. init rebuilds Dovecot, the
// strips, the cycle, the notifier and the actions for every test, and points XDG_STATE_HOME at a
// fresh temporary directory; cleanup tears them down in reverse and restores the variable.
MAILVANE_PRIVATE_HOME()

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
// Used for the Dovecot user, the account's stored password and flagsByUid's own login, so all
// three agree.
const QString Password = QStringLiteral("s3cret");
constexpr int WaitMs = 30000;

// A small message whose subject "Message n" tells messages apart after one is deleted.
QByteArray mail(int n)
{
    const QByteArray i = QByteArray::number(n);
    return "From: Sender " + i + " <s" + i + "@example.org>\nSubject: Message " + i
        + "\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n\nBody of " + i + "\n";
}

/// The flags of each message by UID, as a second client reads them from
/// Dovecot itself; empty when it could not.
QMap<quint32, QString> flagsByUid(const DovecotServer &dovecot)
{
    QTcpSocket socket;
    socket.connectToHost(dovecot.serverHost(), dovecot.port());
    if (!socket.waitForConnected(5000))
        return {};
    QByteArray all;
    // Reads until end appears anywhere in everything received so far; false if 5 s pass with no
    // data.
    const auto until = [&](const QByteArray &end) {
        while (!all.contains(end)) {
            if (!socket.waitForReadyRead(5000))
                return false;
            all += socket.readAll();
        }
        return true;
    };
    // The greeting ends the first line.
    if (!until("\r\n"))
        return {};
    socket.write("a LOGIN \"ann\" \"" + Password.toUtf8() + "\"\r\n");
    // Matching "\r\na OK" finds the tagged reply at the start of a line; the greeting always comes
    // before it, so a CRLF precedes it.
    if (!until("\r\na OK"))
        return {};
    socket.write("b EXAMINE INBOX\r\n");
    if (!until("\r\nb OK"))
        return {};
    // 1:* asks for every message's UID and flags.
    socket.write("c UID FETCH 1:* (FLAGS)\r\n");
    if (!until("\r\nc OK"))
        return {};
    // Logging out is only sent and flushed; its reply is not waited for.
    socket.write("d LOGOUT\r\n");
    socket.waitForBytesWritten(5000);
    QMap<quint32, QString> flags;
    static const QRegularExpression uid(QStringLiteral("UID (\\d+)"));
    static const QRegularExpression list(QStringLiteral("FLAGS \\(([^)]*)\\)"));
    // Each untagged FETCH line gives one entry; for example "* 1 FETCH (UID 5 FLAGS (\Seen))" maps
    // 5 to "\Seen". Lines keep their trailing "\r", which neither pattern needs.
    for (const QByteArray &line : all.split('\n')) {
        const QString text = QString::fromLatin1(line);
        if (!text.startsWith(QLatin1String("* ")) || !text.contains(QLatin1String(" FETCH ")))
            continue;
        const auto u = uid.match(text);
        const auto f = list.match(text);
        if (u.hasMatch() && f.hasMatch())
            flags.insert(u.captured(1).toUInt(), f.captured(1));
    }
    return flags;
}

bool seen(const QString &flags)
{
    // Only the exact flag counts, split on spaces; for example "\Seen \Flagged" is seen.
    return flags.split(u' ').contains(QStringLiteral("\\Seen"));
}

} // namespace

// QtTest runs each private slot as a test; a slot with a _data partner runs once per row.
class TestMailActions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void offered_data();
    void offered();
    void markReadMarksExactlyIt_data();
    void markReadMarksExactlyIt();
    void deleteRemovesExactlyIt_data();
    void deleteRemovesExactlyIt();
    void changedValidityMarksNothing();
    void busyAccountIsWaitedFor();
    void busyTooLongFails();

private:
    /// Two unread messages on Dovecot, one check of them: what it found.
    QList<NewMail> checkTwo(bool push);
    /// Shows a notification of `mail` with its actions and chooses the one
    /// whose key starts with `name`, as the notification service does.
    void choose(const QList<NewMail> &mail, const QString &name);
    // Has the mock daemon send signal name with the given D-Bus signature and arguments; true only
    // if the mock replied.
    bool emitFromDaemon(const QString &name, const QString &signature, const QVariantList &args);

    PrivateBus m_bus;
    DBusMockService m_daemon;
    std::unique_ptr<DovecotServer> m_dovecot;
    // Strips are owned here, and the cycle's callbacks hold raw pointers to them, so cleanup
    // destroys the cycle before the strips.
    std::vector<std::unique_ptr<SessionRecorder>> m_strips;
    std::unique_ptr<ManualPeriodicTimer> m_periodic;
    std::unique_ptr<CheckCycle> m_cycle;
    std::unique_ptr<DBusNotifier> m_notifier;
    std::unique_ptr<MailActions> m_actions;
    std::unique_ptr<QTemporaryDir> m_state;
    // The caller's XDG_STATE_HOME, put back in cleanup.
    QByteArray m_savedState;
};

void TestMailActions::initTestCase()
{
    QCOMPARE(PrivateHome::problem({ SettingsFilePath() }), QString());
    // Points the session bus at a path that does not exist before the private bus is exported, so
    // nothing can reach another session bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mailvane-test-bus");
    if (!m_bus.start()) {
        // No private bus on this machine skips the whole run; any other failure fails it.
        if (m_bus.isUnavailable())
            QSKIP(qPrintable(m_bus.errorString()));
        QFAIL(qPrintable(m_bus.errorString()));
    }
    m_bus.exportAsSessionBus();
    // Announcing "actions" tells clients that the daemon shows notification actions.
    const QJsonObject json { { QStringLiteral("capabilities"), QStringLiteral("body actions") } };
    QVERIFY2(m_daemon.start(m_bus, QStringLiteral("notification_daemon"), Service,
                 QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact))),
        qPrintable(m_daemon.errorString()));
}

void TestMailActions::init()
{
    // Each test starts with settings holding only a 30 s server timeout.
    QFile::remove(SettingsFilePath());
    WriteSetting(QStringLiteral("Options"), QStringLiteral("ServerTimeout"), QStringLiteral("30"));
    m_savedState = qgetenv("XDG_STATE_HOME");
    m_state = std::make_unique<QTemporaryDir>();
    QVERIFY(m_state->isValid());
    // A fresh state directory per test, so nothing a check stored carries over.
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_state->path()));

    m_dovecot = std::make_unique<DovecotServer>();
    m_dovecot->setProtocol(DovecotServer::Protocol::Imap);
    if (!m_dovecot->start()) {
        if (m_dovecot->isUnavailable())
            QSKIP(qPrintable(QLatin1String("Dovecot cannot run here: ") + m_dovecot->errorString()));
        QFAIL(qPrintable(QLatin1String("Dovecot did not start: ") + m_dovecot->errorString()));
    }
    QVERIFY(m_dovecot->addUser(QStringLiteral("ann"), Password));

    // Only account 0 is ticked. tick reads strip->checked each time it is called, so a test can
    // change the ticks later.
    std::array<AccountSessions, 6> sessions {};
    for (int i = 0; i < 6; ++i) {
        m_strips.push_back(std::make_unique<SessionRecorder>());
        SessionRecorder *strip = m_strips.back().get();
        strip->checked = i == 0 ? 1 : 0;
        sessions[i].tick = [strip] { return strip->checked; };
        sessions[i].showStatus = [strip](const QString &text) { strip->showStatus(text); };
        // Makes a PopSession or an ImapSession by protocol and lets the strip listen to it before
        // the cycle uses it.
        sessions[i].makeSession = [strip](Protocol protocol, QObject *parent) -> MailSession * {
            MailSession *session = protocol == Protocol::Pop3
                ? static_cast<MailSession *>(new PopSession(nullptr, parent))
                : new ImapSession(nullptr, parent);
            strip->listen(session);
            return session;
        };
    }
    m_periodic = std::make_unique<ManualPeriodicTimer>();
    CycleServices services;
    services.periodicTimer = m_periodic.get();
    // The link always counts as up, and hanging up always returns 0.
    services.isConnected = [] { return true; };
    services.hangUp = [] { return 0; };
    m_cycle = std::make_unique<CheckCycle>(sessions, std::move(services));
    m_notifier = std::make_unique<DBusNotifier>();
    // MailActions reaches accounts only by index, through the cycle.
    m_actions = std::make_unique<MailActions>([this](int Index) { return m_cycle->account(Index); });
    connect(m_notifier.get(), &Notifier::actionInvoked, m_actions.get(), &MailActions::invoke);
}

void TestMailActions::cleanup()
{
    // Reverse order of creation: the users of an object go before it, and Dovecot after every
    // session.
    m_actions.reset();
    m_notifier.reset();
    m_cycle.reset();
    m_periodic.reset();
    m_strips.clear();
    m_dovecot.reset();
    QFile::remove(SettingsFilePath());
    qputenv("XDG_STATE_HOME", m_savedState);
    m_state.reset();
}

void TestMailActions::cleanupTestCase()
{
    m_daemon.stop();
    m_bus.stop();
}

bool TestMailActions::emitFromDaemon(const QString &name, const QString &signature, const QVariantList &args)
{
    // The mock's EmitSignal method sends a signal from the daemon's own name, as a real daemon
    // would.
    QDBusMessage call = QDBusMessage::createMethodCall(
        Service, Path, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"));
    call << Interface << name << signature << QVariant::fromValue(args);
    return QDBusConnection::sessionBus().call(call).type() == QDBusMessage::ReplyMessage;
}

QList<NewMail> TestMailActions::checkTwo(bool push)
{
    // Any failure returns an empty list, so the caller's size check fails.
    if (!m_dovecot->addMessage(QStringLiteral("ann"), mail(1))
        || !m_dovecot->addMessage(QStringLiteral("ann"), mail(2)))
        return {};
    // The account connects through Dovecot's proxy port, with no TLS.
    WriteSetting(QStringLiteral("0"), QStringLiteral("ServerName"),
        QStringLiteral("%1:%2").arg(m_dovecot->host()).arg(m_dovecot->proxyPort()));
    WriteSetting(QStringLiteral("0"), QStringLiteral("UserName"), QStringLiteral("ann"));
    WriteSetting(QStringLiteral("0"), QStringLiteral("Password"), ScrambleText(Password));
    WriteSetting(QStringLiteral("0"), QStringLiteral("Protocol"), QStringLiteral("imap"));
    WriteSetting(QStringLiteral("0"), QStringLiteral("Security"), QStringLiteral("none"));
    WriteSetting(
        QStringLiteral("0"), QStringLiteral("Push"), push ? QStringLiteral("1") : QStringLiteral("0"));
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    // The mail found is the first argument of the cycle's only cycleEnded.
    if (m_cycle->GO() != CheckCycle::GoResult::Started || !ended.wait(WaitMs))
        return {};
    // With push the check is done only once the IDLE connection is live.
    if (push && !QTest::qWaitFor([this] { return m_cycle->account(0)->session()->pushLive(); }, WaitMs))
        return {};
    return ended.at(0).at(0).value<QList<NewMail>>();
}

void TestMailActions::choose(const QList<NewMail> &mail, const QString &name)
{
    const QList<NotificationAction> actions = m_actions->offer(mail);
    const auto action = std::find_if(actions.cbegin(), actions.cend(),
        [&name](const NotificationAction &a) { return a.key.startsWith(name + u'#'); });
    QVERIFY2(action != actions.cend(), qPrintable(name));
    const uint before = m_notifier->currentId();
    m_notifier->show(
        QStringLiteral("1 new message"), QStringLiteral("A"), QStringLiteral("mailvane"), {}, actions);
    // Waits until the daemon has answered the show call and given it an id.
    QTRY_VERIFY_WITH_TIMEOUT(m_notifier->settled() && m_notifier->currentId() != 0, WaitMs);
    // A later show must reuse the id it got first, as a replacement of the same notification.
    QVERIFY(before == 0 || before == m_notifier->currentId());
    // ActionInvoked carries the notification's id (u) and the chosen key (s).
    QVERIFY(emitFromDaemon(QStringLiteral("ActionInvoked"), QStringLiteral("us"),
        { QVariant::fromValue(m_notifier->currentId()), action->key }));
}

void TestMailActions::offered_data()
{
    // The expected labels depend on the protocol, how many messages there are, and whether a mail
    // client is set.
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("mailClient");
    QTest::addColumn<QStringList>("labels");

    QTest::newRow("one on IMAP") << "imap" << 1 << QString()
                                 << QStringList { "Open", "Mark as read", "Delete" };
    QTest::newRow("one on POP3") << "pop3" << 1 << QString() << QStringList { "Open", "Delete" };
    QTest::newRow("two on IMAP, a mail client")
        << "imap" << 2 << "evolution"
        << QStringList { "Open list", "Mark all as read", "Open in mail client" };
    QTest::newRow("two on POP3") << "pop3" << 2 << QString() << QStringList { "Open list" };
}

void TestMailActions::offered()
{
    QFETCH(QString, protocol);
    QFETCH(int, count);
    QFETCH(QString, mailClient);
    QFETCH(QStringList, labels);
    // No connection is needed; the name only has to make a valid configuration.
    WriteSetting(QStringLiteral("0"), QStringLiteral("ServerName"), QStringLiteral("mail.example.org"));
    WriteSetting(QStringLiteral("0"), QStringLiteral("Protocol"), protocol);
    WriteSetting(QStringLiteral("0"), QStringLiteral("MailClient"), mailClient);
    // The account's session follows its protocol once it starts one.
    QString problem;
    const auto config = m_cycle->account(0)->readConfig(&problem);
    QVERIFY2(config, qPrintable(problem));
    m_cycle->account(0)->start(*config);
    m_cycle->account(0)->stop();
    QList<NewMail> mail;
    // Mail for account 0 numbered 1 to count. IMAP ids are "7.n" (the part before the dot is what
    // changedValidityMarksNothing alters); POP3 ones are "uidl".
    for (int n = 1; n <= count; ++n)
        mail.append({ 0, n, QString(), QString(), false,
            protocol == u"imap" ? "7." + QByteArray::number(n) : "uidl" });
    QStringList shown;
    for (const NotificationAction &action : m_actions->offer(mail))
        shown << action.label;
    QCOMPARE(shown, labels);
    // Without ids the server vouched for, nothing can name the message.
    mail.first().id.clear();
    shown.clear();
    for (const NotificationAction &action : m_actions->offer(mail.mid(0, 1)))
        shown << action.label;
    QCOMPARE(shown,
        QStringList { "Open" }
            + (mailClient.isEmpty() ? QStringList() : QStringList { "Open in mail client" }));
}

void TestMailActions::markReadMarksExactlyIt_data()
{
    QTest::addColumn<bool>("push");
    QTest::newRow("check") << false;
    QTest::newRow("push") << true;
}

void TestMailActions::markReadMarksExactlyIt()
{
    QFETCH(bool, push);
    const QList<NewMail> found = checkTwo(push);
    QCOMPARE(found.size(), 2);
    // Two unread messages are shown on strip 0 before anything is marked.
    QCOMPARE(m_strips[0]->mailNo, QStringLiteral("2"));
    const QMap<quint32, QString> before = flagsByUid(*m_dovecot);
    QCOMPARE(before.size(), 2);
    QVERIFY(!seen(before.first()) && !seen(before.last()));

    QSignalSpy acted(m_actions.get(), &MailActions::acted);
    // Only the later of the two is marked read.
    choose({ found.last() }, QStringLiteral("mark-read"));
    // The strip's count drops from 2 to 1 once the mark is done.
    QTRY_COMPARE_WITH_TIMEOUT(m_strips[0]->mailNo, QStringLiteral("1"), WaitMs);
    const QMap<quint32, QString> after = flagsByUid(*m_dovecot);
    QCOMPARE(after.size(), 2);
    QVERIFY2(!seen(after.first()), qPrintable(after.first()));
    QVERIFY2(seen(after.last()), qPrintable(after.last()));
    QCOMPARE(acted.count(), 1);
    // Exactly that UID, nothing else.
    const QString store = QStringLiteral("UID STORE %1 +FLAGS.SILENT (\\Seen)").arg(after.lastKey());
    QStringList stores;
    for (const QString &line : m_dovecot->clientLines()) {
        if (line.contains(QLatin1String("STORE")))
            stores << line.section(u' ', 1);
    }
    QCOMPARE(stores, QStringList { store });
    // With push the IDLE connection comes back live after the action.
    if (push)
        QTRY_VERIFY_WITH_TIMEOUT(m_cycle->account(0)->session()->pushLive(), WaitMs);
    m_cycle->StopAll();
}

void TestMailActions::deleteRemovesExactlyIt_data()
{
    // The same check and push rows as markReadMarksExactlyIt.
    markReadMarksExactlyIt_data();
}

void TestMailActions::deleteRemovesExactlyIt()
{
    QFETCH(bool, push);
    const QList<NewMail> found = checkTwo(push);
    QCOMPARE(found.size(), 2);
    choose({ found.first() }, QStringLiteral("delete"));
    QTRY_COMPARE_WITH_TIMEOUT(m_dovecot->messageCount(QStringLiteral("ann")), qsizetype(1), WaitMs);
    // The one left is Message 2, so the first message was the one deleted.
    QVERIFY(m_dovecot->messages(QStringLiteral("ann")).first().contains("Subject: Message 2"));
    QTRY_COMPARE_WITH_TIMEOUT(m_strips[0]->mailNo, QStringLiteral("1"), WaitMs);
    // The strip's own job is as it was.
    QVERIFY(m_strips[0]->get && !m_strips[0]->del);
    if (push)
        QTRY_VERIFY_WITH_TIMEOUT(m_cycle->account(0)->session()->pushLive(), WaitMs);
    m_cycle->StopAll();
}

void TestMailActions::changedValidityMarksNothing()
{
    const QList<NewMail> found = checkTwo(false);
    QCOMPARE(found.size(), 2);
    NewMail stale = found.last();
    const qsizetype dot = stale.id.indexOf('.');
    // The part before the dot goes up by one, for example "N.u" becomes "N+1.u", as if the mailbox
    // had been rebuilt.
    stale.id = QByteArray::number(stale.id.left(dot).toUInt() + 1) + stale.id.mid(dot);
    QSignalSpy ended(m_cycle->account(0), &Account::sessionEnded);
    choose({ stale }, QStringLiteral("mark-read"));
    // The action's session ends without marking anything.
    QVERIFY(ended.wait(WaitMs));
    QCOMPARE(m_strips[0]->info,
        QStringLiteral("The mailbox has changed since the announcement; nothing marked as read"));
    const QMap<quint32, QString> after = flagsByUid(*m_dovecot);
    QCOMPARE(after.size(), 2);
    QVERIFY(!seen(after.first()) && !seen(after.last()));
    // No client line held a STORE command at all.
    for (const QString &line : m_dovecot->clientLines())
        QVERIFY2(!line.contains(QLatin1String("STORE")), qPrintable(line));
}

// An action while the account's check runs follows that check.
void TestMailActions::busyAccountIsWaitedFor()
{
    const QList<NewMail> found = checkTwo(false);
    QCOMPARE(found.size(), 2);
    const QList<NotificationAction> actions = m_actions->offer({ found.last() });
    const auto markRead = std::find_if(actions.cbegin(), actions.cend(),
        [](const NotificationAction &a) { return a.key.startsWith(QLatin1String("mark-read#")); });
    QVERIFY(markRead != actions.cend());
    m_dovecot->resetProxy();
    QSignalSpy ended(m_cycle->account(0), &Account::sessionEnded);
    // A new check starts, and the action is sent while it runs.
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QTRY_VERIFY_WITH_TIMEOUT(m_cycle->account(0)->isRunning(), WaitMs);
    m_actions->invoke(markRead->key);
    // Two sessions end: the check's and then the action's.
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 2, WaitMs);
    const QMap<quint32, QString> after = flagsByUid(*m_dovecot);
    QVERIFY(seen(after.last()) && !seen(after.first()));
    // The mailbox was opened for writing only after the check had logged out.
    const QStringList lines = m_dovecot->clientLines();
    // Index of the first line whose command, after its tag, starts with command; -1 if there is
    // none.
    const auto at = [&lines](const QString &command) {
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines.at(i).section(u' ', 1).startsWith(command))
                return i;
        }
        return qsizetype(-1);
    };
    QVERIFY(at(QStringLiteral("LOGOUT")) >= 0);
    // SELECT, which opens the mailbox for writing, comes after the check's LOGOUT.
    QVERIFY2(at(QStringLiteral("SELECT")) > at(QStringLiteral("LOGOUT")), qPrintable(lines.join(u'\n')));
}

// A check that goes on longer than the server timeout (a server that keeps
// sending a byte now and then) leaves the action undone, and says so.
void TestMailActions::busyTooLongFails()
{
    // With a 1 s server timeout, a check that keeps going ends the wait for it quickly.
    WriteSetting(QStringLiteral("Options"), QStringLiteral("ServerTimeout"), QStringLiteral("1"));
    FakeImapServer server;
    QVERIFY(server.listen());
    server.addScenario(
        { "S: * OK [CAPABILITY IMAP4rev1] ready", "C: $tag LOGIN \"ann\" \"secret\"", "trickle" });
    // Account slot 1; account 0 is unticked below, so only this one runs.
    const QString sec = QStringLiteral("1");
    WriteSetting(sec, QStringLiteral("ServerName"), server.serverName());
    WriteSetting(sec, QStringLiteral("UserName"), QStringLiteral("ann"));
    WriteSetting(sec, QStringLiteral("Password"), ScrambleText(QStringLiteral("secret")));
    WriteSetting(sec, QStringLiteral("Protocol"), QStringLiteral("imap"));
    WriteSetting(sec, QStringLiteral("Push"), QStringLiteral("0"));
    m_strips[0]->checked = 0;
    m_strips[1]->checked = 1;
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QTRY_VERIFY_WITH_TIMEOUT(m_cycle->account(1)->isRunning(), WaitMs);
    const QList<NotificationAction> actions
        = m_actions->offer({ NewMail { 1, 1, QString(), QString(), false, "7.4" } });
    const auto remove = std::find_if(actions.cbegin(), actions.cend(),
        [](const NotificationAction &a) { return a.key.startsWith(QLatin1String("delete#")); });
    QVERIFY(remove != actions.cend());
    m_actions->invoke(remove->key);
    // The message lands on strip 1, the account that stayed busy.
    QTRY_COMPARE_WITH_TIMEOUT(
        m_strips[1]->info, QStringLiteral("The account stayed busy; the action was not carried out"), WaitMs);
    // The check keeps running; only the action gave up.
    QVERIFY(m_cycle->account(1)->isRunning());
    m_cycle->StopAll();
    // The action never opened its own connection.
    QCOMPARE(server.connectionCount(), 1);
}

// QTEST_GUILESS_MAIN runs the tests with a QCoreApplication and no GUI; the .moc include is needed
// for the Q_OBJECT class in this .cpp.
QTEST_GUILESS_MAIN(TestMailActions)
#include "tst_mailactions.moc"
