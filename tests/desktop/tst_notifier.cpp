/*
 * Tests the notifiers: the static escapeBody, FakeNotifier, and DBusNotifier against a mock
 * notification daemon run by DBusMockService on a private bus exported as the session bus.
 * notifyCalls reads back the Notify calls the mock logged, and emitFromDaemon makes the mock
 * itself send ActionInvoked or NotificationClosed. forgeAction sends the same signals from another
 * connection, to show that they are ignored. Each D-Bus test starts its own daemon, optionally
 * with a capability list, and cleanup stops it and waits for the name to leave the bus. BusMonitor
 * checks which messages this process's connection sent.
 */
#include "busmonitor.h"
#include "dbusmockservice.h"
#include "notifier.h"
#include "privatebus.h"
#include "privatehome.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
const QString MockInterface = QStringLiteral("org.freedesktop.DBus.Mock");
// The timeout for every QTRY wait here and for the daemon's name to leave the bus.
constexpr int WaitMs = 15000;

// One Notify call as the mock daemon received it.
struct NotifyCall
{
    // The fields follow Notify's eight arguments in order; notifyCalls fills them by position.
    QString appName;
    uint replacesId = 0;
    QString icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    // The expire timeout in milliseconds; the notifier sends -1.
    int timeout = 0;
};

} // namespace

class TestNotifier : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void escapeBody_data();
    void escapeBody();
    void fakeRecordsAndClicks();

    void notifyCarriesEverything();
    void newerReplacesOlder();
    void bodyEscapedWhereRendered_data();
    void bodyEscapedWhereRendered();
    void defaultActionActivates();
    void noService();
    void startableServiceIsAvailable();
    void shownBeforeTheBusAnswers();
    void serviceThatLeavesIsNoticed();
    void noBusCallPerNotification();
    void soundHints_data();
    void soundHints();
    void actionsWhereShown_data();
    void actionsWhereShown();
    void actionFromTheServiceOnly();

private:
    // An empty `capabilities` leaves the mock with its own list; on failure the reason is left in
    // m_error.
    bool startDaemon(const QString &capabilities = {});
    void stopDaemon();
    QList<NotifyCall> notifyCalls();
    // `signature` is the D-Bus type string of `args`, for example "uu" for two unsigned ints.
    bool emitFromDaemon(const QString &name, const QString &signature, const QVariantList &args);
    /// ActionInvoked sent by `impostor`, not the daemon; true once the bus
    /// has passed it on (the call after it has been answered).
    static bool forgeAction(QDBusConnection &impostor, uint id, const QString &key);
    bool daemonRegistered();

    PrivateBus m_bus;
    DBusMockService m_daemon;
    // Filled only by startDaemon, for the failure message of QVERIFY2.
    QString m_error;
};

void TestNotifier::initTestCase()
{
    // Nothing may reach the session bus of whoever runs the tests, not even
    // when the private one fails to start.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mailvane-test-bus");
    if (!m_bus.start()) {
        if (m_bus.isUnavailable())
            QSKIP(qPrintable(m_bus.errorString()));
        QFAIL(qPrintable(m_bus.errorString()));
    }
    // From here QDBusConnection::sessionBus() is the private bus, which DBusNotifier's default
    // constructor relies on.
    m_bus.exportAsSessionBus();
    QVERIFY(QDBusConnection::sessionBus().isConnected());
}

void TestNotifier::cleanup()
{
    // cleanup runs after every test function, also after a failure or skip, so no daemon is left
    // running for the next test.
    stopDaemon();
}

void TestNotifier::cleanupTestCase()
{
    stopDaemon();
    // The daemon goes first, so the wait in stopDaemon still has a running bus to ask.
    m_bus.stop();
}

bool TestNotifier::daemonRegistered()
{
    const QDBusReply<bool> reply = QDBusConnection::sessionBus().interface()->isServiceRegistered(Service);
    // A failed query counts as not registered.
    return reply.isValid() && reply.value();
}

bool TestNotifier::startDaemon(const QString &capabilities)
{
    QString parameters;
    if (!capabilities.isEmpty()) {
        // For example "body actions" becomes {"capabilities":"body actions"}, one space-separated
        // string.
        const QJsonObject json { { QStringLiteral("capabilities"), capabilities } };
        parameters = QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact));
    }
    if (!m_daemon.start(m_bus, QStringLiteral("notification_daemon"), Service, parameters)) {
        m_error = m_daemon.errorString();
        return false;
    }
    return true;
}

void TestNotifier::stopDaemon()
{
    m_daemon.stop();
    // The name is gone before the next test looks for it.
    if (m_bus.isRunning())
        QVERIFY(QTest::qWaitFor([&] { return !daemonRegistered(); }, WaitMs));
}

QList<NotifyCall> TestNotifier::notifyCalls()
{
    QList<NotifyCall> calls;
    const auto logged = DBusMockService::methodCalls(
        QDBusConnection::sessionBus(), Service, Path, QStringLiteral("Notify"));
    for (const QVariantList &args : logged) {
        // A logged call without eight arguments is dropped, so it shows up as a missing call in
        // the counts.
        if (args.size() != 8)
            continue;
        NotifyCall one;
        one.appName = args[0].toString();
        one.replacesId = args[1].toUInt();
        one.icon = args[2].toString();
        one.summary = args[3].toString();
        one.body = args[4].toString();
        one.actions = args[5].toStringList();
        // The hints map may come back as an undecoded QDBusArgument or as a plain map, and both
        // forms are read.
        one.hints = args[6].canConvert<QDBusArgument>() ? qdbus_cast<QVariantMap>(args[6]) : args[6].toMap();
        one.timeout = args[7].toInt();
        calls.append(one);
    }
    return calls;
}

bool TestNotifier::forgeAction(QDBusConnection &impostor, uint id, const QString &key)
{
    QDBusMessage forged = QDBusMessage::createSignal(Path, Interface, QStringLiteral("ActionInvoked"));
    forged << id << key;
    // A bus delivers one connection's messages in order. Once the blocking name query is answered,
    // the bus has already routed the forged signal ahead of anything the test sends next.
    return impostor.send(forged) && impostor.interface()->isServiceRegistered(Service).isValid();
}

bool TestNotifier::emitFromDaemon(const QString &name, const QString &signature, const QVariantList &args)
{
    QDBusMessage call
        = QDBusMessage::createMethodCall(Service, Path, MockInterface, QStringLiteral("EmitSignal"));
    call << Interface << name << signature << QVariant::fromValue(args);
    // This is a blocking call: the signal comes from the daemon's own name, and an error reply
    // gives false.
    return QDBusConnection::sessionBus().call(call).type() == QDBusMessage::ReplyMessage;
}

void TestNotifier::escapeBody_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("escaped");

    QTest::newRow("plain") << QStringLiteral("Ann — Lunch?") << QStringLiteral("Ann — Lunch?");
    // Only '<', '>' and '&' are replaced.
    QTest::newRow("markup") << QStringLiteral("<b>&") << QStringLiteral("&lt;b&gt;&amp;");
    // An existing entity is escaped again, so the reader sees "&amp;" and not "&".
    QTest::newRow("entity stays visible") << QStringLiteral("&amp;") << QStringLiteral("&amp;amp;");
    QTest::newRow("link") << QStringLiteral("<a href=\"x\">y</a>")
                          << QStringLiteral("&lt;a href=\"x\"&gt;y&lt;/a&gt;");
    QTest::newRow("lines and quotes kept") << QStringLiteral("a'b\"c\nd") << QStringLiteral("a'b\"c\nd");
    QTest::newRow("empty") << QString() << QString();
}

void TestNotifier::escapeBody()
{
    QFETCH(QString, text);
    QFETCH(QString, escaped);
    QCOMPARE(Notifier::escapeBody(text), escaped);
}

void TestNotifier::fakeRecordsAndClicks()
{
    FakeNotifier fake;
    QSignalSpy activated(&fake, &Notifier::activated);
    QSignalSpy closed(&fake, &Notifier::closed);
    QVERIFY(fake.available());
    // The public isAvailable field is what available() reports.
    fake.isAvailable = false;
    QVERIFY(!fake.available());
    fake.show(QStringLiteral("1 new message"), QStringLiteral("<b>"), QStringLiteral("mailvane"));
    QCOMPARE(fake.shown.size(), 1);
    QCOMPARE(fake.shown[0].summary, QStringLiteral("1 new message"));
    QCOMPARE(fake.shown[0].body, QStringLiteral("<b>"));
    QCOMPARE(fake.shown[0].iconName, QStringLiteral("mailvane"));
    // show without a sound argument records Mode::Unsaid.
    QCOMPARE(fake.shown[0].sound.mode, NotificationSound::Mode::Unsaid);
    fake.activate();
    // The counts are checked at once, with no waiting, so activate() and close() emit their
    // signals directly.
    QCOMPARE(activated.count(), 1);
    fake.close();
    QCOMPARE(closed.count(), 1);
}

void TestNotifier::notifyCarriesEverything()
{
    QVERIFY2(startDaemon(), qPrintable(m_error));
    DBusNotifier notifier; // the session bus, which is the private one
    QVERIFY(notifier.available());
    QSignalSpy failed(&notifier, &Notifier::failed);

    notifier.show(QStringLiteral("2 new messages"), QStringLiteral("Ann — Lunch?\nBob — Report"),
        QStringLiteral("mailvane"));
    // Notify goes out asynchronously, so the call is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(notifyCalls().size(), 1, WaitMs);
    const NotifyCall call = notifyCalls().first();
    QCOMPARE(call.appName, QStringLiteral("Mailvane"));
    QCOMPARE(call.replacesId, 0u);
    QCOMPARE(call.icon, QStringLiteral("mailvane"));
    QCOMPARE(call.summary, QStringLiteral("2 new messages"));
    QCOMPARE(call.body, QStringLiteral("Ann — Lunch?\nBob — Report"));
    // Actions alternate key and label: the key "default" with the label "Show".
    QCOMPARE(call.actions, (QStringList { QStringLiteral("default"), QStringLiteral("Show") }));
    QCOMPARE(call.hints.value(QStringLiteral("desktop-entry")).toString(),
        QStringLiteral("org.mailvane.Mailvane"));
    QCOMPARE(call.timeout, -1);
    // The id comes from the daemon's reply; a freshly started mock hands out 1 first.
    QTRY_COMPARE_WITH_TIMEOUT(notifier.currentId(), 1u, WaitMs);
    QCOMPARE(failed.count(), 0);
}

void TestNotifier::newerReplacesOlder()
{
    QVERIFY2(startDaemon(), qPrintable(m_error));
    DBusNotifier notifier;
    QSignalSpy closed(&notifier, &Notifier::closed);
    const QString icon = QStringLiteral("mailvane");

    notifier.show(QStringLiteral("1 new message"), QStringLiteral("A"), icon);
    QTRY_VERIFY_WITH_TIMEOUT(notifier.currentId() != 0, WaitMs);
    const uint first = notifier.currentId();
    // In a row: the first goes out at once, of the others only the newest
    // follows, once the first is answered.
    notifier.show(QStringLiteral("2 new messages"), QStringLiteral("B"), icon);
    notifier.show(QStringLiteral("3 new messages"), QStringLiteral("C"), icon);
    notifier.show(QStringLiteral("4 new messages"), QStringLiteral("D"), icon);
    // Notification A was already answered, so B goes out at once and D replaces C while B waits:
    // the calls are A, B and D.
    QTRY_COMPARE_WITH_TIMEOUT(notifyCalls().size(), 3, WaitMs);
    // One more shows that nothing else was still to come.
    notifier.show(QStringLiteral("5 new messages"), QStringLiteral("E"), icon);
    QTRY_COMPARE_WITH_TIMEOUT(notifyCalls().size(), 4, WaitMs);
    const QList<NotifyCall> calls = notifyCalls();
    QStringList bodies;
    for (const NotifyCall &call : calls)
        bodies << call.body;
    QCOMPARE(bodies, (QStringList { "A", "B", "D", "E" }));
    QCOMPARE(calls[0].replacesId, 0u);
    // Each later call replaces the first id, and the mock keeps answering with that same id, as
    // the check after the wait confirms.
    for (int i = 1; i < calls.size(); ++i)
        QCOMPARE(calls[i].replacesId, first);
    // The last answer must be in before the close: an answer after it would
    // bring the closed id back.
    QTRY_VERIFY_WITH_TIMEOUT(notifier.settled(), WaitMs);
    QCOMPARE(notifier.currentId(), first);

    // Another notification closing is none of ours.
    QVERIFY(emitFromDaemon(QStringLiteral("NotificationClosed"), QStringLiteral("uu"),
        { QVariant::fromValue(first + 1), QVariant::fromValue(2u) }));
    // Once the daemon closed it, the next one stands on its own.
    QVERIFY(emitFromDaemon(QStringLiteral("NotificationClosed"), QStringLiteral("uu"),
        { QVariant::fromValue(first), QVariant::fromValue(2u) }));
    // Only the close of our own id clears currentId and emits closed, as the count of 1 shows.
    QTRY_COMPARE_WITH_TIMEOUT(notifier.currentId(), 0u, WaitMs);
    QCOMPARE(closed.count(), 1);
    notifier.show(QStringLiteral("1 new message"), QStringLiteral("G"), icon);
    QTRY_COMPARE_WITH_TIMEOUT(notifyCalls().size(), 5, WaitMs);
    // After the close, a new notification starts fresh with replacesId 0.
    QCOMPARE(notifyCalls().last().replacesId, 0u);
}

void TestNotifier::bodyEscapedWhereRendered_data()
{
    QTest::addColumn<QString>("capabilities"); // empty: the daemon's own list, with body-markup
    QTest::addColumn<QString>("body");

    // With the daemon's default list, which renders markup, the body is escaped.
    QTest::newRow("markup rendered") << QString() << QStringLiteral("&lt;b&gt;&amp; Ann");
    // Without body-markup the body is sent exactly as given.
    QTest::newRow("markup not rendered") << QStringLiteral("body actions") << QStringLiteral("<b>& Ann");
}

void TestNotifier::bodyEscapedWhereRendered()
{
    QFETCH(QString, capabilities);
    QFETCH(QString, body);
    QVERIFY2(startDaemon(capabilities), qPrintable(m_error));
    DBusNotifier notifier;
    notifier.show(
        QStringLiteral("<i>1</i> new message"), QStringLiteral("<b>& Ann"), QStringLiteral("mailvane"));
    QTRY_COMPARE_WITH_TIMEOUT(notifyCalls().size(), 1, WaitMs);
    QCOMPARE(notifyCalls().first().body, body);
    // A summary is never markup.
    QCOMPARE(notifyCalls().first().summary, QStringLiteral("<i>1</i> new message"));
}

void TestNotifier::defaultActionActivates()
{
    QVERIFY2(startDaemon(), qPrintable(m_error));
    DBusNotifier notifier;
    QSignalSpy activated(&notifier, &Notifier::activated);
    notifier.show(QStringLiteral("1 new message"), QStringLiteral("A"), QStringLiteral("mailvane"));
    QTRY_VERIFY_WITH_TIMEOUT(notifier.currentId() != 0, WaitMs);
    const uint id = notifier.currentId();

    // Someone else on the bus cannot click it. The call after the signal
    // makes sure the bus passed it on before the daemon's signals below.
    QDBusConnection impostor
        = QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("mailvane-test-impostor"));
    QVERIFY(impostor.isConnected());
    // True means the bus has already passed on the forged click, so it arrives before the daemon's
    // signals below.
    QVERIFY(forgeAction(impostor, id, QStringLiteral("default")));
    QDBusConnection::disconnectFromBus(QStringLiteral("mailvane-test-impostor"));

    // Another notification's action, and another action, do nothing.
    QVERIFY(emitFromDaemon(QStringLiteral("ActionInvoked"), QStringLiteral("us"),
        { QVariant::fromValue(id + 1), QStringLiteral("default") }));
    QVERIFY(emitFromDaemon(QStringLiteral("ActionInvoked"), QStringLiteral("us"),
        { QVariant::fromValue(id), QStringLiteral("Show") }));
    QVERIFY(emitFromDaemon(QStringLiteral("ActionInvoked"), QStringLiteral("us"),
        { QVariant::fromValue(id), QStringLiteral("default") }));
    // Of the three daemon signals, only (id, "default") matches, so one activation is the whole
    // result.
    QTRY_COMPARE_WITH_TIMEOUT(activated.count(), 1, WaitMs);

    // Closed, it is no longer ours to click.
    QVERIFY(emitFromDaemon(QStringLiteral("NotificationClosed"), QStringLiteral("uu"),
        { QVariant::fromValue(id), QVariant::fromValue(2u) }));
    // The wait ensures that the close has been handled before the late click is sent.
    QTRY_COMPARE_WITH_TIMEOUT(notifier.currentId(), 0u, WaitMs);
    QVERIFY(emitFromDaemon(QStringLiteral("ActionInvoked"), QStringLiteral("us"),
        { QVariant::fromValue(id), QStringLiteral("default") }));
    // The daemon sent the signal before it answered; it is waiting here.
    QCoreApplication::processEvents();
    QCOMPARE(activated.count(), 1);
}

void TestNotifier::noService()
{
    // This relies on the previous test's cleanup having waited for the name to go.
    QVERIFY(!daemonRegistered());
    DBusNotifier notifier;
    // Whether the service is there is learned asynchronously; it is waited for before available()
    // is trusted.
    QTRY_VERIFY(notifier.availabilityKnown());
    QVERIFY(!notifier.available());
    QSignalSpy failed(&notifier, &Notifier::failed);
    notifier.show(QStringLiteral("1 new message"), QStringLiteral("A"), QStringLiteral("mailvane"));
    // A show with no service emits failed and leaves no current notification.
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, WaitMs);
    QCOMPARE(notifier.currentId(), 0u);

    // A daemon that turns up later is used.
    QVERIFY2(startDaemon(), qPrintable(m_error));
    // The same notifier must notice the daemon that appeared after it was made.
    QTRY_VERIFY_WITH_TIMEOUT(notifier.available(), WaitMs);
    notifier.show(QStringLiteral("1 new message"), QStringLiteral("B"), QStringLiteral("mailvane"));
    QTRY_COMPARE_WITH_TIMEOUT(notifyCalls().size(), 1, WaitMs);
    QCOMPARE(notifyCalls().first().body, QStringLiteral("B"));
    // Still one: the second show did not fail.
    QCOMPARE(failed.count(), 1);
    // Its clicks reach the notifier that was made before it came.
    QSignalSpy activated(&notifier, &Notifier::activated);
    QTRY_VERIFY_WITH_TIMEOUT(notifier.currentId() != 0, WaitMs);
    QVERIFY(emitFromDaemon(QStringLiteral("ActionInvoked"), QStringLiteral("us"),
        { QVariant::fromValue(notifier.currentId()), QStringLiteral("default") }));
    QTRY_COMPARE_WITH_TIMEOUT(activated.count(), 1, WaitMs);
}

void TestNotifier::startableServiceIsAvailable()
{
    // A bus that would start a daemon on demand; this one fails to start.
    QTemporaryDir services;
    QVERIFY(services.isValid());
    QFile file(services.filePath(QStringLiteral("org.freedesktop.Notifications.service")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Exec=/bin/false makes the name activatable while any start attempt fails.
    file.write("[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n");
    file.close();
    PrivateBus bus;
    QVERIFY2(bus.start({ services.path() }), qPrintable(bus.errorString()));
    const QString name = QStringLiteral("mailvane-test-startable");
    {
        QDBusConnection connection = QDBusConnection::connectToBus(bus.address(), name);
        QVERIFY(connection.isConnected());
        // The notifier lives inside the braces, so it is destroyed before its named connection is
        // removed.
        DBusNotifier notifier(connection);
        QTRY_VERIFY(notifier.availabilityKnown());
        // A name the bus can start counts as available, even though nothing owns it yet.
        QVERIFY(notifier.available());
        QSignalSpy failed(&notifier, &Notifier::failed);
        notifier.show(QStringLiteral("1 new message"), QStringLiteral("A"), QStringLiteral("mailvane"));
        // The activation fails, so the show reports failed.
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, WaitMs);
    }
    QDBusConnection::disconnectFromBus(name);
}

// Shown before the bus has said whether a service is there: it goes out
// once the bus has answered.
void TestNotifier::shownBeforeTheBusAnswers()
{
    QVERIFY2(startDaemon(), qPrintable(m_error));
    DBusNotifier notifier;
    // This holds only because no event has been processed since construction, so the bus's answer
    // cannot have arrived yet.
    QVERIFY(!notifier.availabilityKnown());
    // While the answer is outstanding, available() reports true, so a show is not turned away.
    QVERIFY(notifier.available());
    notifier.show(QStringLiteral("1 new message"), QStringLiteral("early"), QStringLiteral("mailvane"));
    QTRY_COMPARE_WITH_TIMEOUT(notifyCalls().size(), 1, WaitMs);
    QCOMPARE(notifyCalls().first().body, QStringLiteral("early"));
    QVERIFY(notifier.availabilityKnown());
}

// A daemon that goes is noticed from the bus's own signal; what is shown
// then fails at once and sends nothing.
void TestNotifier::serviceThatLeavesIsNoticed()
{
    QVERIFY2(startDaemon(), qPrintable(m_error));
    DBusNotifier notifier;
    QSignalSpy failed(&notifier, &Notifier::failed);
    notifier.show(QStringLiteral("1 new message"), QStringLiteral("A"), QStringLiteral("mailvane"));
    QTRY_VERIFY_WITH_TIMEOUT(notifier.currentId() != 0, WaitMs);

    BusMonitor monitor;
    // The monitor starts only after the first notification, so that notification's traffic is
    // outside the marks below.
    if (!monitor.start(m_bus.address()))
        QSKIP("dbus-monitor cannot run here");
    const QDBusConnection bus = QDBusConnection::sessionBus();
    // stopDaemon returns only once the name has left the bus.
    stopDaemon();
    QTRY_VERIFY_WITH_TIMEOUT(!notifier.available(), WaitMs);
    // The notification on screen went with it.
    QCOMPARE(notifier.currentId(), 0u);
    const qsizetype from = monitor.mark(bus);
    QVERIFY(from >= 0);
    notifier.show(QStringLiteral("2 new messages"), QStringLiteral("B"), QStringLiteral("mailvane"));
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, WaitMs);
    const qsizetype to = monitor.mark(bus);
    QVERIFY(to >= 0);
    // Between the two marks, this connection, known by its unique name, sent no message at all: no
    // Notify and no name query.
    QCOMPARE(monitor.callsFrom(bus.baseService(), from, to), QStringList());
}

// With the service known, notifications make no call to the bus itself from
// this program's connection: only the calls to the service go out.
void TestNotifier::noBusCallPerNotification()
{
    QVERIFY2(startDaemon(), qPrintable(m_error));
    DBusNotifier notifier;
    QSignalSpy closed(&notifier, &Notifier::closed);
    const QString icon = QStringLiteral("mailvane");
    notifier.show(QStringLiteral("1 new message"), QStringLiteral("A"), icon);
    QTRY_COMPARE_WITH_TIMEOUT(notifyCalls().size(), 1, WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(notifier.currentId() != 0, WaitMs);

    BusMonitor monitor;
    if (!monitor.start(m_bus.address()))
        QSKIP("dbus-monitor cannot run here");
    const QDBusConnection bus = QDBusConnection::sessionBus();
    const qsizetype from = monitor.mark(bus);
    QVERIFY(from >= 0);
    // Three notifications, with the logged count going 2, 3, 4. Each one is waited for before the
    // next so that none is dropped as in newerReplacesOlder.
    for (int i = 2; i <= 4; ++i) {
        QVERIFY(notifier.available());
        notifier.show(QStringLiteral("%1 new messages").arg(i), QString::number(i), icon);
        QTRY_COMPARE_WITH_TIMEOUT(notifyCalls().size(), i, WaitMs);
    }
    const qsizetype to = monitor.mark(bus);
    QVERIFY(to >= 0);
    const QStringList calls = monitor.callsFrom(bus.baseService(), from, to);
    QStringList toBus;
    int notifies = 0;
    for (const QString &call : calls) {
        // The trailing space matches the bus daemon's name exactly and not a longer name that
        // starts with it.
        if (call.startsWith(QLatin1String("destination=org.freedesktop.DBus ")))
            toBus << call;
        if (call.contains(QLatin1String("interface=org.freedesktop.Notifications; member=Notify")))
            ++notifies;
    }
    QVERIFY2(toBus.isEmpty(), qPrintable(toBus.join(u'\n')));
    // The monitor saw this connection's calls: the three notifications.
    QCOMPARE(notifies, 3);
}

void TestNotifier::soundHints_data()
{
    QTest::addColumn<QString>("capabilities");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QVariantMap>("hints"); // beside "desktop-entry"

    // The mode goes through the data table as an int and is cast back to the enum in soundHints.
    const int unsaid = int(NotificationSound::Mode::Unsaid);
    const int silent = int(NotificationSound::Mode::Silent);
    const int play = int(NotificationSound::Mode::Play);
    const QString sound = QStringLiteral("body sound");
    const QString mute = QStringLiteral("body actions");
    const QString file = QStringLiteral("/home/ann/Sounds/ping.oga");
    // A named sound is sent only when the capabilities include "sound" and no file is given.
    QTest::newRow("named sound where the service plays them")
        << sound << play << QString() << QVariantMap { { "sound-name", "message-new-email" } };
    QTest::newRow("no named sound where it does not") << mute << play << QString() << QVariantMap {};
    // A file is sent as sound-file whether or not the service plays named sounds.
    QTest::newRow("the user's file") << sound << play << file << QVariantMap { { "sound-file", file } };
    QTest::newRow("the user's file, service without named sounds")
        << mute << play << file << QVariantMap { { "sound-file", file } };
    // Silent sends suppress-sound even when a file is given.
    QTest::newRow("silent") << sound << silent << file << QVariantMap { { "suppress-sound", true } };
    // Unsaid sends no sound hint at all.
    QTest::newRow("nothing said") << sound << unsaid << file << QVariantMap {};
}

void TestNotifier::soundHints()
{
    QFETCH(QString, capabilities);
    QFETCH(int, mode);
    QFETCH(QString, file);
    QFETCH(QVariantMap, hints);
    QVERIFY2(startDaemon(capabilities), qPrintable(m_error));
    DBusNotifier notifier;
    notifier.show(QStringLiteral("1 new message"), QStringLiteral("A"), QStringLiteral("mailvane"),
        { NotificationSound::Mode(mode), file });
    QTRY_COMPARE_WITH_TIMEOUT(notifyCalls().size(), 1, WaitMs);
    QVariantMap sent = notifyCalls().first().hints;
    // Exactly one desktop-entry hint is removed; the rest is compared whole, so any further hint
    // fails the test.
    QVERIFY(sent.remove(QStringLiteral("desktop-entry")) == 1);
    QCOMPARE(sent, hints);
}

void TestNotifier::actionsWhereShown_data()
{
    QTest::addColumn<QString>("capabilities");
    QTest::addColumn<QStringList>("actions");

    // The expected list flattens the key and label pairs in the order they were given to show.
    QTest::newRow("service shows actions")
        << QStringLiteral("body actions")
        << QStringList { "default", "Open", "mark-read#1", "Mark as read", "delete#1", "Delete" };
    // The click stays; the buttons would never come back.
    QTest::newRow("service without actions") << QStringLiteral("body") << QStringList { "default", "Open" };
}

void TestNotifier::actionsWhereShown()
{
    QFETCH(QString, capabilities);
    QFETCH(QStringList, actions);
    QVERIFY2(startDaemon(capabilities), qPrintable(m_error));
    DBusNotifier notifier;
    // {} leaves the sound at its default.
    notifier.show(QStringLiteral("1 new message"), QStringLiteral("A"), QStringLiteral("mailvane"), {},
        { { QStringLiteral("default"), QStringLiteral("Open") },
            { QStringLiteral("mark-read#1"), QStringLiteral("Mark as read") },
            { QStringLiteral("delete#1"), QStringLiteral("Delete") } });
    QTRY_COMPARE_WITH_TIMEOUT(notifyCalls().size(), 1, WaitMs);
    QCOMPARE(notifyCalls().first().actions, actions);
}

void TestNotifier::actionFromTheServiceOnly()
{
    QVERIFY2(startDaemon(QStringLiteral("body actions")), qPrintable(m_error));
    DBusNotifier notifier;
    QSignalSpy invoked(&notifier, &Notifier::actionInvoked);
    QSignalSpy activated(&notifier, &Notifier::activated);
    const QString key = QStringLiteral("mark-read#1");
    const QString forgedKey = QStringLiteral("delete#1");
    notifier.show(QStringLiteral("1 new message"), QStringLiteral("A"), QStringLiteral("mailvane"), {},
        { { QStringLiteral("default"), QStringLiteral("Open") }, { key, QStringLiteral("Mark as read") },
            { forgedKey, QStringLiteral("Delete") } });
    QTRY_VERIFY_WITH_TIMEOUT(notifier.currentId() != 0, WaitMs);
    const uint id = notifier.currentId();

    // Someone else on the bus cannot choose an action; its signal comes first.
    QDBusConnection impostor
        = QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("mailvane-test-impostor"));
    QVERIFY(impostor.isConnected());
    // The forged key is one that was offered, so only the sender tells it apart from the real
    // click.
    QVERIFY(forgeAction(impostor, id, forgedKey));
    QDBusConnection::disconnectFromBus(QStringLiteral("mailvane-test-impostor"));

    // Another notification's, and a key never offered, do nothing.
    QVERIFY(emitFromDaemon(
        QStringLiteral("ActionInvoked"), QStringLiteral("us"), { QVariant::fromValue(id + 1), key }));
    // The key was never offered to the daemon, so the signal is ignored even though the id
    // matches.
    QVERIFY(emitFromDaemon(QStringLiteral("ActionInvoked"), QStringLiteral("us"),
        { QVariant::fromValue(id), QStringLiteral("mark-all-read#1") }));
    QVERIFY(emitFromDaemon(
        QStringLiteral("ActionInvoked"), QStringLiteral("us"), { QVariant::fromValue(id), key }));
    // Only the daemon's (id, key) signal gets through.
    QTRY_COMPARE_WITH_TIMEOUT(invoked.count(), 1, WaitMs);
    // actionInvoked carries the chosen key as its first argument.
    QCOMPARE(invoked.first().first().toString(), key);
    // A non-default action does not count as clicking the notification.
    QCOMPARE(activated.count(), 0);
}

QTEST_GUILESS_MAIN(TestNotifier)
#include "tst_notifier.moc"
