// The built program under Xvfb on a private session bus, with no XEmbed
// notification area: a stand-in StatusNotifierWatcher (python-dbusmock)
// comes after the start, and the program's icon must then appear as a
// StatusNotifierItem whose tooltip, activation and menu work.

#include "dbusmenu.h"
#include "dbusmockservice.h"
#include "dovecot.h"
#include "oneaccountsettings.h"
#include "privatebus.h"
#include "privatehome.h"
#include "statusnotifieritem.h"
#include "xvfbdisplay.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

// Shared limit in milliseconds for each polled check and each blocking D-Bus call. Xvfb start-up,
// the program's first mail check and a menu-driven check each get up to 30 seconds before a step
// fails.
constexpr int WaitMs = 30000;
// initTestCase uses these both to create the mail user on the test server and to write the
// program's account settings, so the two must stay equal.
const QString MailUser = QStringLiteral("demo");
const QString MailPassword = QStringLiteral("s3cret");
// call() sends every method to m_service on one of these two interfaces: the item's own interface,
// or the menu's interface for layout and events.
const QString ItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString MenuInterface = QStringLiteral("com.canonical.dbusmenu");

// Builds a minimal message with CRLF line ends and a blank line before the body. The Message-ID is
// derived from qHash of the subject, so "First", "Second" and "Third" get IDs from their own
// hashes.
QByteArray message(const QByteArray &subject)
{
    return "From: Ann Example <ann@example.org>\r\nTo: demo@mailvane.example\r\nSubject: " + subject
        + "\r\nDate: Mon, 14 Dec 2026 09:00:00 +0000\r\nMessage-ID: <" + QByteArray::number(qHash(subject))
        + "@mailvane.example>\r\n\r\nHello.\r\n";
}

// Unpacks a structured D-Bus value that arrives as a QDBusArgument inside a QVariant. T needs a >>
// operator for QDBusArgument, as DBusMenuLayout, SniPixmapList and SniToolTip must have.
template <typename T> T demarshal(const QVariant &value)
{
    T result;
    value.value<QDBusArgument>() >> result;
    return result;
}

} // namespace

/// Keeps every signal it is connected to, as a desktop would see them.
class SignalLog : public QObject
{
    Q_OBJECT
public:
    // Every received signal, in arrival order. menuCheckNowUpdatesTheToolTip only tests that this
    // list becomes non-empty.
    QList<QDBusMessage> messages;
public slots:
    // Connected by the string SLOT(record(QDBusMessage)), so QDBusConnection::connect finds it
    // only while this signature is unchanged.
    void record(const QDBusMessage &message) { messages << message; }
};

/// The steps build on one another, so the slots run as one story.
class TestTrayItem : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    // QtTest runs these slots in declaration order. Each one relies on the running program, the
    // window state and m_service left by the one before, so they cannot be reordered or run alone.
    void withNoAreaTheWindowStays();
    void lateWatcherGetsTheIcon();
    void activateShowsTheWindow();
    void menuCheckNowUpdatesTheToolTip();
    void menuExitEndsTheProgram();

private:
    void stopProcess(QProcess &process);
    QByteArray x11(const QStringList &arguments);
    /// The main window is mapped: a window of the program titled
    /// "Mailvane", wider than any icon.
    bool mainViewable();
    QString programOutput();
    QList<QVariantList> registrations();
    QDBusMessage call(const QString &path, const QString &interface, const QString &method,
        const QVariantList &arguments = {});
    QVariant itemProperty(const QString &name);
    int menuId(const QString &label);

    // Holds the config, run, home and state directories handed to the program; the directory goes
    // away with the test object.
    QTemporaryDir m_dir;
    XvfbDisplay m_xvfb;
    QProcess m_program;
    // QProcess::readAll consumes what it returns, so the program's output is gathered here for
    // each failure message.
    QByteArray m_programOutput;
    PrivateBus m_bus;
    DBusMockService m_watcher;
    // Created only in initTestCase after the bus is up, so it is null if an earlier step skipped;
    // cleanupTestCase checks for that.
    std::unique_ptr<DovecotServer> m_dovecot;
    // The bus name the program registered with the watcher. It is empty until
    // lateWatcherGetsTheIcon fills it, which is why each later slot checks it first.
    QString m_service;
    SignalLog m_log;
};

void TestTrayItem::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QCOMPARE(PrivateHome::problem(), QString());
    // A missing X helper skips the test rather than failing it. The skip message gives the Debian
    // package that provides the tool.
    for (const auto &[tool, package] :
        { std::pair { "xdotool", "xdotool" }, std::pair { "xwininfo", "x11-utils" } }) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is missing (Debian package %2)")
                                 .arg(QString::fromLatin1(tool), QString::fromLatin1(package))));
    }
    QString why;
    if (!m_xvfb.start(&why))
        QSKIP(qPrintable(QStringLiteral("Xvfb cannot start: ") + why));
    // A bus that cannot be had on this machine skips the test; one that exists but fails to start
    // is a failure.
    if (!m_bus.start()) {
        if (m_bus.isUnavailable())
            QSKIP(qPrintable(m_bus.errorString()));
        QFAIL(qPrintable(m_bus.errorString()));
    }
    // This must precede the first QDBusConnection::sessionBus(), which reads
    // DBUS_SESSION_BUS_ADDRESS when it opens the connection. The comparison below confirms the
    // export took effect in this process.
    m_bus.exportAsSessionBus();
    QCOMPARE(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    // Done before any demarshal call, so that the item's structured properties can be unpacked.
    StatusNotifierItem::registerTypes();

    m_dovecot = std::make_unique<DovecotServer>();
    if (!m_dovecot->start()) {
        if (m_dovecot->isUnavailable())
            QSKIP(qPrintable(QStringLiteral("Dovecot is not available: ") + m_dovecot->errorString()));
        QFAIL(qPrintable(m_dovecot->errorString()));
    }
    // Two stored messages, so the first check yields the "2 messages" tooltip that
    // lateWatcherGetsTheIcon expects.
    QVERIFY(m_dovecot->addUser(MailUser, MailPassword));
    QVERIFY(m_dovecot->addMessage(MailUser, message("First")));
    QVERIFY(m_dovecot->addMessage(MailUser, message("Second")));
    // An empty returned string means success. The "config" directory written here becomes the
    // program's XDG_CONFIG_HOME.
    QCOMPARE(
        writeOneAccountSettings(m_dir.filePath(QStringLiteral("config")), *m_dovecot, MailUser, MailPassword),
        QString());
}

void TestTrayItem::cleanupTestCase()
{
    // Everything this test started ends here, whatever failed before.
    stopProcess(m_program);
    m_watcher.stop();
    m_xvfb.stop();
    if (m_dovecot)
        m_dovecot->stop();
    // The bus stops last because the program and the watcher both use it.
    m_bus.stop();
}

// Sends SIGTERM and waits 5 s, then kills the process and waits another 5 s. It does nothing for a
// process already ended, as after menuExitEndsTheProgram.
void TestTrayItem::stopProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// Runs an X tool on the Xvfb display; the first argument names the tool. QSignalSpy::wait spins
// the event loop while waiting, and after 20 s the tool is killed. Whatever reached stdout is
// returned, which is empty if the tool never started.
QByteArray TestTrayItem::x11(const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
    process.setProcessEnvironment(environment);
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(arguments.first(), arguments.mid(1));
    if (!finished.wait(20000)) {
        process.kill();
        process.waitForFinished();
    }
    return process.readAllStandardOutput();
}

bool TestTrayItem::mainViewable()
{
    if (m_program.state() != QProcess::Running)
        return false;
    // Lists only visible windows owned by the program's pid whose whole name is "Mailvane" (the
    // pattern is anchored), one decimal window id per line.
    const QByteArray ids = x11({ QStringLiteral("xdotool"), QStringLiteral("search"),
        QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(m_program.processId()),
        QStringLiteral("--name"), QStringLiteral("^Mailvane$") });
    for (const QByteArray &line : ids.split('\n')) {
        bool ok = false;
        // Lines that are not numbers, such as the empty one after the last newline, are skipped.
        const quint64 id = line.trimmed().toULongLong(&ok);
        if (!ok)
            continue;
        // xwininfo is given the id in hex, e.g. 4194305 becomes "0x400001".
        const QByteArray info = x11(
            { QStringLiteral("xwininfo"), QStringLiteral("-id"), QStringLiteral("0x%1").arg(id, 0, 16) });
        // The width is the text after "Width:" up to its line end. For example, "Width:  640"
        // gives 640, which passes the > 200 test, while a small icon window fails it.
        const int at = info.indexOf("Width:");
        if (info.contains("Map State: IsViewable") && at >= 0
            && info.mid(at + 6).trimmed().split('\n').value(0).toInt() > 200)
            return true;
    }
    return false;
}

QString TestTrayItem::programOutput()
{
    // The output channels are merged, so this gathers stderr too. Only the last 3000 characters
    // are returned, to keep failure messages short.
    m_programOutput += m_program.readAll();
    return QString::fromLocal8Bit(m_programOutput).right(3000);
}

QList<QVariantList> TestTrayItem::registrations()
{
    // Asks the watcher service for the RegisterStatusNotifierItem calls it has recorded, one
    // argument list per call; the first argument is the name the item registered under.
    return DBusMockService::methodCalls(QDBusConnection::sessionBus(), StatusNotifierItem::WatcherService,
        StatusNotifierItem::WatcherPath, QStringLiteral("RegisterStatusNotifierItem"));
}

QDBusMessage TestTrayItem::call(
    const QString &path, const QString &interface, const QString &method, const QVariantList &arguments)
{
    // Addressed to m_service, so this is only meaningful after lateWatcherGetsTheIcon. It blocks
    // for up to WaitMs, and a failure comes back as an error message that callers detect through
    // type().
    QDBusMessage message = QDBusMessage::createMethodCall(m_service, path, interface, method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message, QDBus::Block, WaitMs);
}

QVariant TestTrayItem::itemProperty(const QString &name)
{
    const QDBusMessage reply = call(StatusNotifierItem::ItemPath,
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"), { ItemInterface, name });
    // On error the property name and message are logged and an invalid QVariant is returned, so
    // the caller's comparison fails with the reason printed beside it.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qWarning("%s: %s", qPrintable(name), qPrintable(reply.errorMessage()));
        return {};
    }
    // Properties.Get wraps the value in a QDBusVariant, which is unwrapped here.
    return reply.arguments().value(0).value<QDBusVariant>().variant();
}

int TestTrayItem::menuId(const QString &label)
{
    // Parent 0 with depth -1 asks for the whole tree, and the empty list asks for all properties.
    // The reply's second argument is the layout, because the first is the revision.
    const QDBusMessage reply = call(
        StatusNotifierItem::MenuPath, MenuInterface, QStringLiteral("GetLayout"), { 0, -1, QStringList() });
    if (reply.type() != QDBusMessage::ReplyMessage)
        return -1;
    // Only the top-level entries are searched. The first label match wins, and -1 means no match
    // or a failed call.
    for (const DBusMenuLayout &item : demarshal<DBusMenuLayout>(reply.arguments().value(1)).children) {
        if (item.properties.value(QStringLiteral("label")).toString() == label)
            return item.id;
    }
    return -1;
}

void TestTrayItem::withNoAreaTheWindowStays()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
    // Forces the X11 backend so the window lands on Xvfb; removing WAYLAND_DISPLAY below keeps the
    // program off any Wayland session.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    const QString runtime = m_dir.filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(runtime));
    // Mode 0700, as the XDG base directory rules require of XDG_RUNTIME_DIR.
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    const QString home = m_dir.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(QStringLiteral("state")));
    // Both buses are the private one, where no watcher runs yet.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_bus.address());
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    m_program.setProcessEnvironment(environment);
    // Merged so that programOutput also shows what the program writes to stderr.
    m_program.setProcessChannelMode(QProcess::MergedChannels);
    // Started as at login: only the icon, were there anywhere to put it.
    m_program.start(QStringLiteral(MAILVANE_BINARY), { QStringLiteral("--hidden") });
    QVERIFY2(m_program.waitForStarted(10000), qPrintable(m_program.errorString()));

    // Nowhere to hide to: the window shows, and the check runs.
    QTRY_VERIFY2_WITH_TIMEOUT(mainViewable(), qPrintable(programOutput()), WaitMs);
    // The QUIT the mail server received shows the program's mail check ran to its end.
    QTRY_VERIFY2_WITH_TIMEOUT(m_dovecot->clientLines().contains(QStringLiteral("QUIT")),
        qPrintable(m_dovecot->clientLines().join(u'|') + QLatin1Char('\n') + programOutput()), WaitMs);
    // The window is still shown after the check, so nothing hid it meanwhile.
    QVERIFY(mainViewable());
}

void TestTrayItem::lateWatcherGetsTheIcon()
{
    QVERIFY(m_program.state() == QProcess::Running);
    if (!m_watcher.start(
            m_bus, QStringLiteral(MAILVANE_SNI_WATCHER_MOCK), StatusNotifierItem::WatcherService)) {
        if (m_watcher.isUnavailable())
            QSKIP(qPrintable(m_watcher.errorString()));
        QFAIL(qPrintable(m_watcher.errorString()));
    }
    // Polls until the watcher has recorded a registration, showing the program's output if none
    // comes.
    QTRY_VERIFY2_WITH_TIMEOUT(!registrations().isEmpty(), qPrintable(programOutput()), WaitMs);
    // Exactly one registration: the program did not register twice when the watcher appeared.
    QCOMPARE(registrations().size(), 1);
    m_service = registrations().first().value(0).toString();
    // The name must begin with the program's pid, e.g. pid 4242 gives
    // "org.kde.StatusNotifierItem-4242-".
    QVERIFY2(
        m_service.startsWith(QStringLiteral("org.kde.StatusNotifierItem-%1-").arg(m_program.processId())),
        qPrintable(m_service));
    // The item is the program's, on its own connection.
    const uint owner = QDBusConnection::sessionBus().interface()->servicePid(m_service).value();
    // The bus reports the name's owner by pid, proving that no other process registered the item.
    QCOMPARE(qint64(owner), m_program.processId());

    QCOMPARE(itemProperty(QStringLiteral("Id")).toString(), QStringLiteral("mailvane"));
    QCOMPARE(itemProperty(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    QCOMPARE(itemProperty(QStringLiteral("Category")).toString(), QStringLiteral("Communications"));
    QVERIFY(!demarshal<SniPixmapList>(itemProperty(QStringLiteral("IconPixmap"))).isEmpty());
    const auto tip = demarshal<SniToolTip>(itemProperty(QStringLiteral("ToolTip")));
    QCOMPARE(tip.title, QStringLiteral("Mailvane"));
    // "2 messages" comes from the two messages added in initTestCase.
    QVERIFY2(
        tip.text.startsWith(QStringLiteral("Dovecot demo: 2 messages; Last checked ")), qPrintable(tip.text));

    // "--hidden" asked for the icon alone: now that it has a place, the
    // window goes there.
    QTRY_VERIFY_WITH_TIMEOUT(!mainViewable(), WaitMs);
    // Hiding the window must not end the program.
    QCOMPARE(m_program.state(), QProcess::Running);
}

void TestTrayItem::activateShowsTheWindow()
{
    QVERIFY(!m_service.isEmpty());
    // Starts from the hidden window left by lateWatcherGetsTheIcon. Activate's two arguments are
    // screen coordinates, here 0 and 0.
    QVERIFY(!mainViewable());
    QCOMPARE(call(StatusNotifierItem::ItemPath, ItemInterface, QStringLiteral("Activate"), { 0, 0 }).type(),
        QDBusMessage::ReplyMessage);
    QTRY_VERIFY_WITH_TIMEOUT(mainViewable(), WaitMs);
    // A second activation hides it again, as a click on any tray icon does.
    QCOMPARE(call(StatusNotifierItem::ItemPath, ItemInterface, QStringLiteral("Activate"), { 0, 0 }).type(),
        QDBusMessage::ReplyMessage);
    QTRY_VERIFY_WITH_TIMEOUT(!mainViewable(), WaitMs);
    QCOMPARE(call(StatusNotifierItem::ItemPath, ItemInterface, QStringLiteral("Activate"), { 0, 0 }).type(),
        QDBusMessage::ReplyMessage);
    // A third activation shows the window again, so activation toggles rather than only showing
    // once.
    QTRY_VERIFY_WITH_TIMEOUT(mainViewable(), WaitMs);
}

void TestTrayItem::menuCheckNowUpdatesTheToolTip()
{
    QVERIFY(!m_service.isEmpty());
    const QDBusMessage reply = call(
        StatusNotifierItem::MenuPath, MenuInterface, QStringLiteral("GetLayout"), { 0, -1, QStringList() });
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    QStringList entries;
    // Separators are recorded as "-", and every other entry by its label.
    for (const DBusMenuLayout &item : demarshal<DBusMenuLayout>(reply.arguments().value(1)).children) {
        entries << (item.properties.value(QStringLiteral("type")).toString() == QStringLiteral("separator")
                ? QStringLiteral("-")
                : item.properties.value(QStringLiteral("label")).toString());
    }
    QCOMPARE(entries,
        (QStringList { "Show", "-", "Check now", "Open mail client", "Quiet for 1 hour", "Quiet until tomorrow",
            "Not quiet", "Options", "About", "-", "Exit" }));

    // Subscribed before the check is triggered, so the NewToolTip signal cannot be missed.
    QVERIFY(QDBusConnection::sessionBus().connect(m_service, StatusNotifierItem::ItemPath, ItemInterface,
        QStringLiteral("NewToolTip"), &m_log, SLOT(record(QDBusMessage))));
    QVERIFY(m_dovecot->addMessage(MailUser, message("Third")));
    // Counts the logins so far, so that a new login shows as exactly one more "USER demo" line.
    const int users = m_dovecot->clientLines().count(QStringLiteral("USER ") + MailUser);
    // The Event arguments are the entry id, the event name, a data variant and a uint timestamp.
    QCOMPARE(call(StatusNotifierItem::MenuPath, MenuInterface, QStringLiteral("Event"),
                 { menuId(QStringLiteral("Check now")), QStringLiteral("clicked"),
                     QVariant::fromValue(QDBusVariant(0)), 0u })
                 .type(),
        QDBusMessage::ReplyMessage);
    QTRY_COMPARE_WITH_TIMEOUT(
        m_dovecot->clientLines().count(QStringLiteral("USER ") + MailUser), users + 1, WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_log.messages.isEmpty(), WaitMs);
    // The failure message re-reads the tooltip so the last text seen is printed.
    QTRY_VERIFY2_WITH_TIMEOUT(demarshal<SniToolTip>(itemProperty(QStringLiteral("ToolTip")))
                                  .text.startsWith(QStringLiteral("Dovecot demo: 3 messages; ")),
        qPrintable(demarshal<SniToolTip>(itemProperty(QStringLiteral("ToolTip"))).text), WaitMs);
}

void TestTrayItem::menuExitEndsTheProgram()
{
    QVERIFY(!m_service.isEmpty());
    // With "ExitConfirm" 0 the program ends at once, and its item with it.
    QCOMPARE(call(StatusNotifierItem::MenuPath, MenuInterface, QStringLiteral("Event"),
                 { menuId(QStringLiteral("Exit")), QStringLiteral("clicked"),
                     QVariant::fromValue(QDBusVariant(0)), 0u })
                 .type(),
        QDBusMessage::ReplyMessage);
    QTRY_COMPARE_WITH_TIMEOUT(m_program.state(), QProcess::NotRunning, WaitMs);
    // A normal exit with code 0, not a crash or a kill by stopProcess.
    QCOMPARE(m_program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_program.exitCode(), 0);
    // Polled because the name may be released on the bus after the process has exited.
    QTRY_VERIFY_WITH_TIMEOUT(
        !QDBusConnection::sessionBus().interface()->isServiceRegistered(m_service).value(), WaitMs);
}

// The test process needs no GUI of its own, since the window belongs to the child program.
QTEST_GUILESS_MAIN(TestTrayItem)
#include "tst_trayitem.moc"
