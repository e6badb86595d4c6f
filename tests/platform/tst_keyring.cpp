/*
 * Tests the Keyring interface in two ways: FakeKeyring, whose availability, lock, failure and
 * holding of answers are set by hand, and SecretKeyring, which talks to a gnome-keyring-daemon on
 * a private D-Bus bus exported as the session bus. Every operation goes through perform(), which
 * requires the callback to come after the call returns and exactly once. EXPECT then checks the
 * status and the password, and requires the error text to be empty exactly when the status is Ok.
 * initTestCase must start the bus and daemon before anything connects to the session bus, and
 * every real test first calls skipWithoutDaemon. Some real tests stop the daemon, so their order
 * matters: realServiceComesAndGoes starts it again, while realNoService, declared last, leaves it
 * stopped.
 */
#include "busmonitor.h"
#include "keyring.h"
#include "keyringdaemon.h"
#include "privatebus.h"
#include "privatehome.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <optional>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

using Status = Keyring::Status;

// The order Read, Write, Remove must match the names[] table in fakeStatuses, which is indexed by
// int(op).
enum class Op { Read, Write, Remove };

// Starts one operation and waits, with a bound, for its one result.
std::optional<Keyring::Result> perform(
    Keyring &keyring, Op op, const QString &key, const QString &password = {})
{
    std::optional<Keyring::Result> got;
    // Counting calls, rather than only keeping the result, lets a second or early answer be
    // reported.
    int calls = 0;
    auto done = [&](const Keyring::Result &r) {
        ++calls;
        got = r;
    };
    switch (op) {
    case Op::Read:
        keyring.readPassword(key, nullptr, done);
        break;
    case Op::Write:
        keyring.writePassword(key, password, nullptr, done);
        break;
    case Op::Remove:
        keyring.removePassword(key, nullptr, done);
        break;
    }
    // Never from within the call.
    if (calls != 0)
        return Keyring::Result { Status::Failed, QString(), QStringLiteral("answered inside the call") };
    // Waits up to 30000 ms; if no answer comes, the result is nullopt, which describe prints as
    // "no answer".
    if (!QTest::qWaitFor([&] { return calls > 0; }, 30000))
        return std::nullopt;
    // One more event pass lets a duplicate answer queued behind the first raise calls to 2, so it
    // is caught.
    QTest::qWait(0);
    if (calls != 1)
        return Keyring::Result { Status::Failed, QString(), QStringLiteral("answered %1 times").arg(calls) };
    return got;
}

// Builds the failure text for QVERIFY2 from the status name, the quoted password and the error
// text, e.g. NotFound "" followed by the error.
QByteArray describe(const std::optional<Keyring::Result> &r)
{
    if (!r)
        return "no answer";
    return QByteArray(QMetaEnum::fromType<Status>().valueToKey(int(r->status))) + " \"" + r->password.toUtf8()
        + "\" " + r->error.toUtf8();
}

} // namespace

// A macro rather than a function, so that QVERIFY2 and QCOMPARE return from the test function
// itself. The do-while makes it one statement, which the unbraced if/else in
// realEntriesAreSeparate needs. The QCOMPARE dereferences r_ only after QVERIFY2 has passed, so an
// empty result never reaches it.
#define EXPECT(call, wantStatus, wantPassword)                                                               \
    do {                                                                                                     \
        const std::optional<Keyring::Result> r_ = (call);                                                    \
        QVERIFY2(r_ && r_->status == (wantStatus) && r_->password == QString(wantPassword),                  \
            describe(r_).constData());                                                                       \
        QCOMPARE(r_->error.isEmpty(), (wantStatus) == Status::Ok);                                           \
    } while (false)

// Needed so Op can be a data column in addColumn<Op> and be read back with QFETCH.
Q_DECLARE_METATYPE(Op)

class TestKeyring : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void fakeStatuses_data();
    void fakeStatuses();
    void fakeKeepsEntries();
    void emptyPasswordOrKeyIsRefused();
    void answerDroppedWithItsContext();
    void heldAnswersComeInOrder();
    void currentIsTheInstalledOne();

    void realStoreReadOverwriteRemove();
    void realEntriesAreSeparate();
    void realLockedKeyring();
    void realServiceComesAndGoes();
    void realNoBusCallPerOperation();
    void realNoService();

private:
    void skipWithoutDaemon();
    int itemsInDaemon(const QString &key);

    // The private bus must outlive the daemon, so cleanupTestCase stops them in the opposite
    // order.
    PrivateBus m_bus;
    KeyringDaemon m_daemon;
    // Empty only when both bus and daemon started; otherwise it holds the reason the real tests
    // skip.
    QString m_problem;
};

void TestKeyring::initTestCase()
{
    // QtKeychain picks KWallet on a KDE desktop; here it must take the
    // Secret Service of the daemon below.
    for (const char *name : { "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
             "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID" })
        qunsetenv(name);
    // Returning here leaves m_problem set and skips the daemon start; the fake tests still run.
    if (!m_bus.start()) {
        m_problem = QStringLiteral("no private bus: ") + m_bus.errorString();
        return;
    }
    // Before anything connects to the session bus, which happens once per
    // process: the keyring of whoever runs the test is never touched.
    m_bus.exportAsSessionBus();
    if (!m_daemon.start(m_bus))
        m_problem = QStringLiteral("gnome-keyring-daemon cannot run: ") + m_daemon.errorString();
}

void TestKeyring::cleanupTestCase()
{
    m_daemon.stop();
    m_bus.stop();
}

// Reports a skip with the setup problem, or when an earlier test left the daemon stopped.
void TestKeyring::skipWithoutDaemon()
{
    if (!m_problem.isEmpty())
        QSKIP(qPrintable(m_problem));
    if (!m_daemon.isRunning())
        QSKIP("the keyring daemon stopped in an earlier test");
}

void TestKeyring::fakeStatuses_data()
{
    QTest::addColumn<QString>("state"); // "", "absent", "locked", "failing"
    QTest::addColumn<Op>("op");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("password");

    // Each row gives the status expected from each of the three operations in one fake state.
    struct Row
    {
        const char *state;
        Status read;
        Status write;
        Status remove;
    };
    const Row rows[] = {
        { "", Status::Ok, Status::Ok, Status::Ok },
        { "absent", Status::NoService, Status::NoService, Status::NoService },
        { "locked", Status::Locked, Status::Locked, Status::Locked },
        { "failing", Status::Failed, Status::Failed, Status::Failed },
    };
    for (const Row &row : rows) {
        // An empty state string means an open keyring, so its rows are named e.g. "open, read"
        // rather than ", read".
        const QString name = *row.state ? QString::fromLatin1(row.state) : QStringLiteral("open");
        QTest::addRow("%s, read", qPrintable(name))
            << row.state << Op::Read << row.read << (row.read == Status::Ok ? "stored" : "");
        QTest::addRow("%s, write", qPrintable(name)) << row.state << Op::Write << row.write << "";
        QTest::addRow("%s, remove", qPrintable(name)) << row.state << Op::Remove << row.remove << "";
    }
}

void TestKeyring::fakeStatuses()
{
    QFETCH(QString, state);
    QFETCH(Op, op);
    QFETCH(Status, status);
    QFETCH(QString, password);

    // Every row starts from key "0" holding "stored"; a write then tries to store "new".
    FakeKeyring keyring;
    keyring.setEntry(QStringLiteral("0"), QStringLiteral("stored"));
    keyring.setAvailable(state != u"absent");
    keyring.setLocked(state == u"locked");
    if (state == u"failing")
        keyring.setFailure(QStringLiteral("disk full"));
    QCOMPARE(keyring.available(), state != u"absent");

    EXPECT(perform(keyring, op, QStringLiteral("0"), QStringLiteral("new")), status, password);
    // Only an open keyring changes.
    const QString kept
        = status == Status::Ok && op == Op::Write ? QStringLiteral("new") : QStringLiteral("stored");
    const QHash<QString, QString> expected = status == Status::Ok && op == Op::Remove
        ? QHash<QString, QString>()
        : QHash<QString, QString> { { QStringLiteral("0"), kept } };
    QCOMPARE(keyring.entries(), expected);
    const char *const names[] = { "read 0", "write 0", "remove 0" };
    // The log gets exactly one line even when the keyring is absent, locked or failing: each of
    // those operations still reached it.
    QCOMPARE(keyring.log(), QStringList { QLatin1String(names[int(op)]) });
}

void TestKeyring::fakeKeepsEntries()
{
    FakeKeyring keyring;
    EXPECT(perform(keyring, Op::Read, QStringLiteral("3")), Status::NotFound, "");
    EXPECT(perform(keyring, Op::Write, QStringLiteral("3"), QStringLiteral("one")), Status::Ok, "");
    EXPECT(perform(keyring, Op::Write, QStringLiteral("4"), QStringLiteral("two")), Status::Ok, "");
    EXPECT(perform(keyring, Op::Read, QStringLiteral("3")), Status::Ok, "one");
    EXPECT(perform(keyring, Op::Remove, QStringLiteral("3")), Status::Ok, "");
    // Removing a key that is already gone still reports Ok.
    EXPECT(perform(keyring, Op::Remove, QStringLiteral("3")), Status::Ok, "");
    EXPECT(perform(keyring, Op::Read, QStringLiteral("3")), Status::NotFound, "");
    EXPECT(perform(keyring, Op::Read, QStringLiteral("4")), Status::Ok, "two");

    // Whatever a keyring holds, an empty password never reads as Ok.
    keyring.setEntry(QStringLiteral("5"), QString());
    EXPECT(perform(keyring, Op::Read, QStringLiteral("5")), Status::NotFound, "");
}

// An empty password on write and an empty key on read are both refused with Failed, before the
// keyring is asked.
void TestKeyring::emptyPasswordOrKeyIsRefused()
{
    FakeKeyring keyring;
    keyring.setEntry(QStringLiteral("0"), QStringLiteral("kept"));
    EXPECT(perform(keyring, Op::Write, QStringLiteral("0"), QString()), Status::Failed, "");
    EXPECT(perform(keyring, Op::Read, QString()), Status::Failed, "");
    // Neither reached the keyring.
    QVERIFY(keyring.log().isEmpty());
    QCOMPARE(keyring.entries().value(QStringLiteral("0")), QStringLiteral("kept"));
}

// Once its context object is destroyed, a pending answer is dropped; the other request's answer
// still arrives.
void TestKeyring::answerDroppedWithItsContext()
{
    FakeKeyring keyring;
    keyring.setEntry(QStringLiteral("0"), QStringLiteral("secret"));
    int kept = 0;
    int dropped = 0;
    QObject stays;
    auto goes = std::make_unique<QObject>();
    keyring.readPassword(QStringLiteral("0"), &stays, [&](const Keyring::Result &) { ++kept; });
    keyring.readPassword(QStringLiteral("0"), goes.get(), [&](const Keyring::Result &) { ++dropped; });
    // The window that asked closed before the answer came.
    goes.reset();
    QTRY_COMPARE(kept, 1);
    // One more event pass gives a dropped answer a chance to show up before dropped is checked.
    QTest::qWait(0);
    QCOMPARE(dropped, 0);
}

void TestKeyring::heldAnswersComeInOrder()
{
    FakeKeyring keyring;
    // While held, answers queue up in the fake until release().
    keyring.setHeld(true);
    QStringList heard;
    keyring.writePassword(QStringLiteral("1"), QStringLiteral("a"), nullptr,
        [&](const Keyring::Result &r) { heard << QStringLiteral("write %1").arg(int(r.status)); });
    keyring.readPassword(QStringLiteral("1"), nullptr,
        [&](const Keyring::Result &r) { heard << QStringLiteral("read ") + r.password; });
    QCOMPARE(keyring.heldCount(), 2);
    // Nothing may be heard within 50 ms while the answers are held.
    QVERIFY(!QTest::qWaitFor([&] { return !heard.isEmpty(); }, 50));

    keyring.release();
    // Released answers arrive in call order, and the read sees "a" because the write was applied
    // first.
    QTRY_COMPARE(heard, (QStringList { "write 0", "read a" }));
}

void TestKeyring::currentIsTheInstalledOne()
{
    FakeKeyring fake;
    Keyring::install(&fake);
    QCOMPARE(&Keyring::current(), &fake);
    // Installing nullptr goes back to the default keyring, which must be a SecretKeyring.
    Keyring::install(nullptr);
    QVERIFY(&Keyring::current() != &fake);
    QVERIFY(qobject_cast<SecretKeyring *>(&Keyring::current()));
    QCOMPARE(Keyring::serviceName(), QStringLiteral("Mailvane"));
}

// How many entries the daemon holds for `key` under the program's service,
// asked of the Secret Service directly, locked or not.
int TestKeyring::itemsInDaemon(const QString &key)
{
    // Registers the a{ss} type that the attribute map is sent as.
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QDBusMessage search = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
        QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service"),
        QStringLiteral("SearchItems"));
    search << QVariant::fromValue(QMap<QString, QString> {
        { QStringLiteral("server"), QStringLiteral("Mailvane") }, { QStringLiteral("user"), key } });
    const QDBusMessage reply = QDBusConnection::sessionBus().call(search);
    // SearchItems answers with two path lists, unlocked and locked items; adding their sizes
    // counts both. -1 means an error reply or an unexpected shape.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return -1;
    return int(qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0)).size()
        + qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).size());
}

void TestKeyring::realStoreReadOverwriteRemove()
{
    skipWithoutDaemon();
    SecretKeyring keyring;
    // Asked before the bus has said whether a keyring is there: the
    // operation waits for the answer.
    QVERIFY(!keyring.availabilityKnown());
    EXPECT(perform(keyring, Op::Read, QStringLiteral("0")), Status::NotFound, "");
    QVERIFY(keyring.availabilityKnown());
    QVERIFY(keyring.available());

    EXPECT(perform(keyring, Op::Read, QStringLiteral("0")), Status::NotFound, "");
    EXPECT(perform(keyring, Op::Write, QStringLiteral("0"), QStringLiteral("hunter2")), Status::Ok, "");
    QCOMPARE(itemsInDaemon(QStringLiteral("0")), 1);
    EXPECT(perform(keyring, Op::Read, QStringLiteral("0")), Status::Ok, "hunter2");

    // Overwritten in place, not stored a second time.
    const QString other = QString::fromUtf8("Pässwörd with blanks, € and 漢字 ");
    EXPECT(perform(keyring, Op::Write, QStringLiteral("0"), other), Status::Ok, "");
    QCOMPARE(itemsInDaemon(QStringLiteral("0")), 1);
    EXPECT(perform(keyring, Op::Read, QStringLiteral("0")), Status::Ok, other);

    EXPECT(perform(keyring, Op::Remove, QStringLiteral("0")), Status::Ok, "");
    QCOMPARE(itemsInDaemon(QStringLiteral("0")), 0);
    EXPECT(perform(keyring, Op::Read, QStringLiteral("0")), Status::NotFound, "");
    // Removing what is not there is no failure.
    EXPECT(perform(keyring, Op::Remove, QStringLiteral("0")), Status::Ok, "");
}

void TestKeyring::realEntriesAreSeparate()
{
    skipWithoutDaemon();
    SecretKeyring keyring;
    // Writes keys "0" to "5", then removes "3" and checks that only "3" is gone.
    for (int account = 0; account <= 5; ++account) {
        EXPECT(perform(keyring, Op::Write, QString::number(account), QStringLiteral("pass %1").arg(account)),
            Status::Ok, "");
    }
    EXPECT(perform(keyring, Op::Remove, QStringLiteral("3")), Status::Ok, "");
    for (int account = 0; account <= 5; ++account) {
        if (account == 3)
            EXPECT(perform(keyring, Op::Read, QStringLiteral("3")), Status::NotFound, "");
        else
            EXPECT(perform(keyring, Op::Read, QString::number(account)), Status::Ok,
                QStringLiteral("pass %1").arg(account));
    }
    // Removes every entry so later tests start with an empty daemon.
    for (int account = 0; account <= 5; ++account)
        EXPECT(perform(keyring, Op::Remove, QString::number(account)), Status::Ok, "");
}

void TestKeyring::realLockedKeyring()
{
    skipWithoutDaemon();
    SecretKeyring keyring;
    EXPECT(perform(keyring, Op::Write, QStringLiteral("2"), QStringLiteral("locked away")), Status::Ok, "");
    // Locks every collection in the daemon; its error text is shown if that fails.
    QVERIFY2(m_daemon.lockAll(), qPrintable(m_daemon.errorString()));

    // No prompt can show here: the unlock is refused, and that is what the
    // caller hears, never an empty password.
    EXPECT(perform(keyring, Op::Read, QStringLiteral("2")), Status::Locked, "");
    EXPECT(perform(keyring, Op::Write, QStringLiteral("4"), QStringLiteral("new")), Status::Locked, "");
    // The refused write stored nothing.
    QCOMPARE(itemsInDaemon(QStringLiteral("4")), 0);
    // An entry that does not exist is missing, locked or not.
    EXPECT(perform(keyring, Op::Read, QStringLiteral("5")), Status::NotFound, "");
    // The entry is still there.
    QCOMPARE(itemsInDaemon(QStringLiteral("2")), 1);
}

// The keyring follows its service as it leaves and comes back, without
// asking the bus at each operation.
void TestKeyring::realServiceComesAndGoes()
{
    skipWithoutDaemon();
    SecretKeyring keyring;
    QSignalSpy changes(&keyring, &Keyring::availabilityChanged);
    // Waits until the new keyring knows about the service before the daemon is stopped.
    QTRY_VERIFY(keyring.availabilityKnown());
    QVERIFY(keyring.available());

    m_daemon.stop();
    // Up to 15000 ms for the keyring to notice the service has gone.
    QTRY_VERIFY_WITH_TIMEOUT(!keyring.available(), 15000);
    QVERIFY(changes.count() >= 2);
    // Known to be gone: the answer comes at once, not after a D-Bus timeout.
    QElapsedTimer clock;
    clock.start();
    EXPECT(perform(keyring, Op::Read, QStringLiteral("1")), Status::NoService, "");
    // The read must be answered in under 2000 ms; the failure message prints the time taken.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));

    // One made while there is none learns of the service when it comes.
    SecretKeyring later;
    QTRY_VERIFY(later.availabilityKnown());
    QVERIFY(!later.available());
    QVERIFY2(m_daemon.start(m_bus), qPrintable(m_daemon.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(keyring.available(), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(later.available(), 15000);
    // Started again, the daemon opens its keyring unlocked.
    EXPECT(perform(keyring, Op::Write, QStringLiteral("1"), QStringLiteral("after")), Status::Ok, "");
    EXPECT(perform(later, Op::Read, QStringLiteral("1")), Status::Ok, "after");
    EXPECT(perform(keyring, Op::Remove, QStringLiteral("1")), Status::Ok, "");
}

// Once the keyring knows its service, an operation makes no call to the bus
// itself from this program's connection: nothing that waits on the bus.
void TestKeyring::realNoBusCallPerOperation()
{
    skipWithoutDaemon();
    SecretKeyring keyring;
    QTRY_VERIFY(keyring.availabilityKnown());
    // A dbus-monitor on the private bus records the calls that this process's connection makes.
    BusMonitor monitor;
    if (!monitor.start(m_bus.address()))
        QSKIP("dbus-monitor cannot run here");
    const QDBusConnection bus = QDBusConnection::sessionBus();
    // The two marks bracket the four operations, so only the calls made between them are checked.
    const qsizetype from = monitor.mark(bus);
    QVERIFY(from >= 0);

    EXPECT(perform(keyring, Op::Write, QStringLiteral("3"), QStringLiteral("x")), Status::Ok, "");
    EXPECT(perform(keyring, Op::Read, QStringLiteral("3")), Status::Ok, "x");
    EXPECT(perform(keyring, Op::Remove, QStringLiteral("3")), Status::Ok, "");
    // Not found: the keyring looks whether the entry is locked, which asks
    // the Secret Service, never the bus.
    EXPECT(perform(keyring, Op::Read, QStringLiteral("3")), Status::NotFound, "");

    const qsizetype to = monitor.mark(bus);
    QVERIFY(to >= 0);
    const QStringList calls = monitor.callsFrom(bus.baseService(), from, to);
    QStringList toBus;
    for (const QString &call : calls) {
        // Keeps only the calls sent to the bus driver itself; calls to the Secret Service are
        // expected and allowed.
        if (call.startsWith(QLatin1String("destination=org.freedesktop.DBus ")))
            toBus << call;
    }
    QVERIFY2(toBus.isEmpty(), qPrintable(toBus.join(u'\n')));
}

// Leaves the daemon stopped, so every real test declared after it would skip.
void TestKeyring::realNoService()
{
    skipWithoutDaemon();
    // Stopped before the keyring is made, so it learns from the start that there is no service.
    m_daemon.stop();
    SecretKeyring keyring;
    QTRY_VERIFY(keyring.availabilityKnown());
    QVERIFY(!keyring.available());
    EXPECT(perform(keyring, Op::Read, QStringLiteral("0")), Status::NoService, "");
    EXPECT(perform(keyring, Op::Write, QStringLiteral("0"), QStringLiteral("x")), Status::NoService, "");
    EXPECT(perform(keyring, Op::Remove, QStringLiteral("0")), Status::NoService, "");
}

// Runs the tests with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestKeyring)
#include "tst_keyring.moc"
