/*
 * Tests SeenStore, which remembers per account (server and user) the message ids it has seen and
 * reports, by 1-based message number, which ids are new. init gives each test a fresh temporary
 * folder and points XDG_STATE_HOME and HOME into it; cleanup restores both variables and deletes
 * the folder. Tests call update, which compares and saves, or compare, which only compares, then
 * inspect the file at filePath, its modes and any ".damaged" file set aside beside it. Tests that
 * change process-wide state (umask, RLIMIT_FSIZE, the SIGXFSZ handler, folder modes) undo it
 * through a scope object, a scope guard or cleanup.
 */
#include "privatehome.h"
#include "seenstore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

using Ids = QList<QByteArray>;

// The default account; other tests change only the server or only the user to get a distinct
// account.
const QString Server = QStringLiteral("pop.example.org");
const QString User = QStringLiteral("ann");

// The ids as the engine hands them over: slot 0 unused.
Ids ids(std::initializer_list<const char *> list)
{
    // Slot 0 holds an empty id so that an id's index is its message number: ids({"a", "b"}) gives
    // ["", "a", "b"], and "b" is reported as message 2.
    Ids result { QByteArray() };
    for (const char *id : list)
        result.append(id);
    return result;
}

// Builds the expected newNumbers list for QCOMPARE.
QList<int> numbers(std::initializer_list<int> list)
{
    return QList<int>(list);
}

int modeOf(const QString &path)
{
    // lstat reports a symlink's own mode rather than its target's.
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Returns -1 for a missing path; otherwise keeps only permission and special bits, so a
    // regular file at 0600 gives 0600 rather than 0100600.
    return st.st_mode & 07777;
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as an empty array, the same as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray sha256(const QByteArray &data)
{
    // Yields the 64 hex characters that a version 2 header carries as its checksum.
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // Succeeds only if the file opened and every byte was written.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// Sets the process umask for one scope.
class UmaskScope
{
public:
    // umask returns the previous mask, which the destructor puts back.
    explicit UmaskScope(mode_t mask)
        : m_old(::umask(mask))
    { }
    ~UmaskScope() { ::umask(m_old); }

private:
    mode_t m_old;
};

} // namespace

// Each slot runs between init and cleanup, so every test starts from an empty state root of its
// own.
class TestSeenStore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void defaultDirFollowsXdg_data();
    void defaultDirFollowsXdg();
    void firstCheckThenRestart();
    void pruning();
    void renumberingIsNotNew();
    void damage_data();
    void damage();
    void damageAgainKeepsTheLatestAside();
    void formerFormatStillReads();
    void unwritableFolderKeepsIdsInMemory();
    void failedSaveKeepsThisRunsMemory_data();
    void failedSaveKeepsThisRunsMemory();
    void permissions_data();
    void permissions();
    void looseModesAreTightened();
    void otherAccountUntouched();
    void changeOfServerOrUserStartsAfresh();
    void namesNeverReachThePath();
    void malformedIdsAreIgnored();
    void compareRecordsNothing();
    void compareSetsDamageAside();

private:
    // The folder the tests pass to SeenStore explicitly; it matches the default a store picks when
    // XDG_STATE_HOME is the temporary "state" folder.
    QString stateDir() const { return m_temp->filePath(QStringLiteral("state/Mailvane")); }
    /// Everything in the state folder, whatever its kind.
    QStringList stateEntries() const
    {
        // System and Hidden are included so that fifos, broken links and dot files, such as a
        // leftover temporary file, are counted too.
        return QDir(stateDir())
            .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Recreated by init for each test; the two arrays hold the environment values cleanup
    // restores.
    std::unique_ptr<QTemporaryDir> m_temp;
    QByteArray m_oldState;
    QByteArray m_oldHome;
};

void TestSeenStore::init()
{
    // Never the real home: both roots point into a fresh folder.
    m_temp = std::make_unique<QTemporaryDir>();
    // Fails the test before the environment is changed if no temporary folder could be made.
    QVERIFY(m_temp->isValid());
    m_oldState = qgetenv("XDG_STATE_HOME");
    m_oldHome = qgetenv("HOME");
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_temp->filePath(QStringLiteral("state"))));
    // The "home" folder does not exist yet, so a store falling back to HOME must create the whole
    // path.
    qputenv("HOME", QFile::encodeName(m_temp->filePath(QStringLiteral("home"))));
}

void TestSeenStore::cleanup()
{
    qputenv("XDG_STATE_HOME", m_oldState);
    qputenv("HOME", m_oldHome);
    // Some tests leave the state folder at mode 0500; restoring 0700 first lets QTemporaryDir
    // remove the tree.
    if (m_temp) {
        // Whatever a test locked up must not stop the clean-up.
        ::chmod(QFile::encodeName(m_temp->path()).constData(), 0700);
        ::chmod(QFile::encodeName(stateDir()).constData(), 0700);
    }
    // Deletes the temporary tree.
    m_temp.reset();
}

void TestSeenStore::defaultDirFollowsXdg_data()
{
    // In the "state" column, "<tmp>" is replaced by the temporary folder's path before use.
    QTest::addColumn<QString>("state"); // "-" leaves XDG_STATE_HOME unset
    QTest::addColumn<QString>("expected"); // below the temporary folder

    QTest::newRow("set") << QStringLiteral("<tmp>/state") << QStringLiteral("state/Mailvane");
    QTest::newRow("trailing slash") << QStringLiteral("<tmp>/state/") << QStringLiteral("state/Mailvane");
    QTest::newRow("unset") << QStringLiteral("-") << QStringLiteral("home/.local/state/Mailvane");
    // An empty value and a relative one are both ignored in favour of HOME/.local/state, as the
    // XDG base directory rules require an absolute path.
    QTest::newRow("empty") << QString() << QStringLiteral("home/.local/state/Mailvane");
    QTest::newRow("relative") << QStringLiteral("state") << QStringLiteral("home/.local/state/Mailvane");
}

void TestSeenStore::defaultDirFollowsXdg()
{
    QFETCH(QString, state);
    QFETCH(QString, expected);

    // The empty row is set as an empty value, which differs from the unset "-" row.
    if (state == u"-")
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", QFile::encodeName(state.replace(QLatin1String("<tmp>"), m_temp->path())));
    const QString dir = m_temp->filePath(expected);
    QCOMPARE(SeenStore::defaultDir(), dir);

    // The default store writes there and nowhere else.
    SeenStore store;
    QCOMPARE(store.dir(), dir);
    // The file must land directly in the default folder, nowhere deeper.
    QVERIFY(store.update(Server, User, ids({ "a" })).saved);
    QVERIFY(QFileInfo::exists(store.filePath(Server, User)));
    QCOMPARE(QFileInfo(store.filePath(Server, User)).absolutePath(), dir);
}

void TestSeenStore::firstCheckThenRestart()
{
    {
        SeenStore store(stateDir());
        QVERIFY(!QFileInfo::exists(store.filePath(Server, User)));
        // With no file yet, the first update is a first check and every id is new, numbered 1 to
        // 3.
        const SeenStore::Result first = store.update(Server, User, ids({ "a", "b", "c" }));
        QVERIFY(first.firstCheck);
        QVERIFY(!first.damaged); // nothing there is no damage
        QCOMPARE(first.newNumbers, numbers({ 1, 2, 3 }));
        QVERIFY2(first.saved, qPrintable(store.errorString()));
        QVERIFY(store.errorString().isEmpty());

        // The same ids again within the run: nothing is new.
        const SeenStore::Result again = store.update(Server, User, ids({ "a", "b", "c" }));
        QVERIFY(!again.firstCheck);
        QVERIFY(again.newNumbers.isEmpty());
        QVERIFY(again.saved);
    }

    // A restart: a new store knows only the file.
    SeenStore restarted(stateDir());
    // The new store has no memory of its own, so "d" can only be found new by reading the file.
    const SeenStore::Result result = restarted.update(Server, User, ids({ "a", "b", "c", "d" }));
    QVERIFY(!result.firstCheck);
    QVERIFY(!result.damaged);
    QCOMPARE(result.newNumbers, numbers({ 4 }));

    // An empty mailbox is remembered as such: its next message is new.
    SeenStore emptied(stateDir());
    // Only slot 0 is passed; the empty list is saved, and the result is still no first check.
    const SeenStore::Result none = emptied.update(Server, User, ids({}));
    QVERIFY(!none.firstCheck);
    QVERIFY(none.newNumbers.isEmpty());
    const SeenStore::Result arrived = SeenStore(stateDir()).update(Server, User, ids({ "e" }));
    QVERIFY(!arrived.firstCheck);
    // Because the empty mailbox was recorded, "e" is reported new at number 1 without this being a
    // first check.
    QCOMPARE(arrived.newNumbers, numbers({ 1 }));
}

void TestSeenStore::pruning()
{
    SeenStore store(stateDir());
    QVERIFY(store.update(Server, User, ids({ "a", "b", "c" })).saved);

    const SeenStore::Result result = SeenStore(stateDir()).update(Server, User, ids({ "b", "c", "d" }));
    // Of b, c, d only "d" (message 3) is new; the saved file holds just the ids now on the server.
    QCOMPARE(result.newNumbers, numbers({ 3 }));
    QVERIFY(result.saved);
    const QList<QByteArray> lines = contents(store.filePath(Server, User)).split('\n');
    // Splitting on '\n' a file that ends in a line end gives an empty last element.
    QCOMPARE(lines.size(), 5); // header, three ids, nothing after the last line end
    QCOMPARE(lines.mid(1), Ids({ "b", "c", "d", "" }));

    // "a" was forgotten, so a server bringing it back makes it new.
    QCOMPARE(SeenStore(stateDir()).update(Server, User, ids({ "a", "b" })).newNumbers, numbers({ 1 }));
}

void TestSeenStore::renumberingIsNotNew()
{
    SeenStore store(stateDir());
    store.update(Server, User, ids({ "a", "b", "c" }));
    // Message 1 removed elsewhere, one arrived: the count stays, one is new.
    const SeenStore::Result result = SeenStore(stateDir()).update(Server, User, ids({ "b", "c", "x" }));
    QVERIFY(!result.firstCheck);
    QCOMPARE(result.newNumbers, numbers({ 3 }));
}

void TestSeenStore::damage_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("data");

    // Headers read "Mailvane-seen <version> <account hash> <count>", version 2 adding the sha256
    // of the id lines, then one id per line.
    const QByteArray hash = SeenStore::accountHash(Server, User);
    const QByteArray head = "Mailvane-seen 1 " + hash;
    const QByteArray head2 = "Mailvane-seen 2 " + hash;
    // Fixed seed 14 makes the random bytes the same on every run; byte 7 is forced to NUL so the
    // data holds at least one.
    QByteArray binary(4096, Qt::Uninitialized);
    QRandomGenerator generator(14);
    for (char &c : binary)
        c = char(generator.bounded(256));
    binary[7] = '\0';

    // "kind" tells damage() what to put at the file's path; "data" is the file's bytes, or empty
    // where the kind needs none or builds its own.
    QTest::newRow("empty") << "file" << QByteArray();
    QTest::newRow("garbage") << "file" << QByteArray("hello world\nnot ours\n");
    QTest::newRow("binary") << "file" << binary;
    QTest::newRow("a sound file cut in half") << "half" << QByteArray();
    // The header lacks its line end.
    QTest::newRow("header only, no line end") << "file" << head + " 0";
    // The count says 3, but only two ids follow.
    QTest::newRow("truncated at a line end") << "file" << head + " 3\na\nb\n";
    QTest::newRow("truncated inside a line") << "file" << head + " 2\na\nb";
    // The count says 1, but two ids follow.
    QTest::newRow("more lines than counted") << "file" << head + " 1\na\nb\n";
    QTest::newRow("another account's hash")
        << "file"
        << "Mailvane-seen 1 " + SeenStore::accountHash(Server, u"bob"_qs) + " 1\na\n";
    QTest::newRow("unknown version") << "file"
                                     << "Mailvane-seen 3 " + hash + " 1\na\n";
    QTest::newRow("checksum missing") << "file" << head2 + " 1\na\n";
    // A well-formed checksum, but of "b\n" while the stored id is "a".
    QTest::newRow("checksum of other ids") << "file" << head2 + " 1 " + sha256("b\n") + "\na\n";
    // 63 hex characters where 64 are needed.
    QTest::newRow("checksum cut short") << "file" << head2 + " 1 " + sha256("a\n").left(63) + "\na\n";
    QTest::newRow("bad id") << "file" << head + " 1\na b\n";
    QTest::newRow("empty id line") << "file" << head + " 1\n\n";
    QTest::newRow("duplicate id") << "file" << head + " 2\na\na\n";
    // CRLF line ends make the file damaged, not a variant to accept.
    QTest::newRow("carriage returns") << "file" << head + " 1\r\na\r\n";
    QTest::newRow("a folder in its place") << "folder" << QByteArray();
    QTest::newRow("a link to itself") << "loop" << QByteArray();
    QTest::newRow("a dangling link") << "dangling" << QByteArray();
    // The link's target is a sound file, yet a link in the file's place still counts as damage.
    QTest::newRow("a link to a sound file elsewhere") << "link" << head + " 1\na\n";
    QTest::newRow("a pipe in its place") << "fifo" << QByteArray();
    QTest::newRow("unreadable") << "unreadable" << head + " 1\na\n";
}

void TestSeenStore::damage()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, data);

    SeenStore store(stateDir());
    const QString path = store.filePath(Server, User);
    // The encoded path is what the POSIX calls below take.
    const QByteArray encoded = QFile::encodeName(path);
    QVERIFY(QDir().mkpath(stateDir()));
    if (kind == u"file") {
        QVERIFY(writeFile(path, data));
    } else if (kind == u"half") {
        // Written by an earlier run; what is left of it after a crash.
        Ids many { QByteArray() };
        for (int i = 0; i < 40; ++i)
            many.append("id-" + QByteArray::number(i));
        // Forty ids make a sizeable sound file; halving it imitates a write cut short, and data
        // becomes what is left, which the set-aside copy must match.
        QVERIFY(SeenStore(stateDir()).update(Server, User, many).saved);
        QFile file(path);
        QVERIFY(file.resize(file.size() / 2));
        data = contents(path);
        QVERIFY(!data.isEmpty());
    } else if (kind == u"folder") {
        QVERIFY(QDir().mkpath(path));
        QVERIFY(writeFile(path + QLatin1String("/keep"), "mine"));
    } else if (kind == u"loop") {
        // A link naming its own path: following it can never end.
        QVERIFY(::symlink(encoded.constData(), encoded.constData()) == 0);
    } else if (kind == u"dangling") {
        QVERIFY(::symlink("nowhere", encoded.constData()) == 0);
    } else if (kind == u"link") {
        QVERIFY(writeFile(m_temp->filePath(QStringLiteral("elsewhere")), data));
        // Resolved from the state folder, "../../elsewhere" leads from state/Mailvane to the
        // temporary root's "elsewhere".
        QVERIFY(::symlink("../../elsewhere", encoded.constData()) == 0);
    } else if (kind == u"fifo") {
        QVERIFY(::mkfifo(encoded.constData(), 0600) == 0);
    } else if (kind == u"unreadable") {
        // Root ignores permission bits, so the file would not be unreadable.
        if (::geteuid() == 0)
            QSKIP("root reads any file");
        QVERIFY(writeFile(path, data));
        QVERIFY(::chmod(encoded.constData(), 0) == 0);
    }

    // Whatever the kind, the store treats it as a first check with damage, and both ids are new.
    const SeenStore::Result result = store.update(Server, User, ids({ "a", "b" }));
    QVERIFY(result.firstCheck);
    QVERIFY(result.damaged);
    QCOMPARE(result.newNumbers, numbers({ 1, 2 }));

    if (kind == u"folder") {
        // Not ours to remove: the write fails and says so.
        QVERIFY(!result.saved);
        QVERIFY(!store.errorString().isEmpty());
        // The folder and what it holds are left as they were.
        QCOMPARE(contents(path + QLatin1String("/keep")), QByteArray("mine"));
    } else {
        QVERIFY2(result.saved, qPrintable(store.errorString()));
        // The damage is replaced by a sound file: a restart knows the ids.
        QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
        const SeenStore::Result restarted = SeenStore(stateDir()).update(Server, User, ids({ "a", "b" }));
        QVERIFY(!restarted.firstCheck);
        QVERIFY(restarted.newNumbers.isEmpty());
    }
    // The damage is set aside beside the file, as it was; nothing is
    // written through a link.
    const QString name = QFileInfo(path).fileName();
    const QString aside = path + QLatin1String(".damaged");
    const QStringList expected
        = kind == u"folder" ? QStringList { name } : QStringList { name, name + QLatin1String(".damaged") };
    QCOMPARE(stateEntries(), expected);
    if (kind == u"file" || kind == u"half")
        QCOMPARE(contents(aside), data);
    // Links are set aside as links, not followed.
    QCOMPARE(QFileInfo(aside).isSymLink(), kind == u"link" || kind == u"loop" || kind == u"dangling");
    if (kind == u"link")
        QCOMPARE(contents(m_temp->filePath(QStringLiteral("elsewhere"))), data);
    if (kind == u"unreadable")
        QCOMPARE(modeOf(aside), 0);
    // Within the run nothing is announced twice either way.
    QVERIFY(store.update(Server, User, ids({ "a", "b" })).newNumbers.isEmpty());
}

void TestSeenStore::damageAgainKeepsTheLatestAside()
{
    SeenStore store(stateDir());
    const QString path = store.filePath(Server, User);
    QVERIFY(QDir().mkpath(stateDir()));
    // Each round overwrites the path with fresh junk that a new store sets aside, so the second
    // round's aside replaces the first.
    for (const QByteArray &junk : { QByteArray("first junk"), QByteArray("second junk\n") }) {
        QVERIFY(writeFile(path, junk));
        const SeenStore::Result result = SeenStore(stateDir()).update(Server, User, ids({ "a" }));
        QVERIFY(result.damaged);
        QVERIFY2(result.saved, qPrintable(store.errorString()));
        QCOMPARE(contents(path + QLatin1String(".damaged")), junk);
    }
    // Only the sound file and one aside remain.
    QCOMPARE(stateEntries().size(), 2);
    // The sound file it was replaced by is no damage.
    const SeenStore::Result sound = store.update(Server, User, ids({ "a" }));
    QVERIFY(!sound.damaged);
    QVERIFY(!sound.firstCheck);
}

void TestSeenStore::formerFormatStillReads()
{
    // As earlier versions wrote it: no checksum.
    const QByteArray hash = SeenStore::accountHash(Server, User);
    SeenStore store(stateDir());
    const QString path = store.filePath(Server, User);
    QVERIFY(QDir().mkpath(stateDir()));
    QVERIFY(writeFile(path, "Mailvane-seen 1 " + hash + " 2\na\nb\n"));
    // The file already has the store's mode, so a loose mode is not what prompts the rewrite.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0600) == 0);

    const SeenStore::Result result = store.update(Server, User, ids({ "a", "b" }));
    QVERIFY(!result.damaged);
    QVERIFY(!result.firstCheck);
    QVERIFY(result.newNumbers.isEmpty());
    QVERIFY(result.saved);
    // Rewritten at once with a checksum of its ids.
    QCOMPARE(contents(path), "Mailvane-seen 2 " + hash + " 2 " + sha256("a\nb\n") + "\na\nb\n");
    QVERIFY(!QFileInfo::exists(path + QLatin1String(".damaged")));

    const SeenStore::Result restarted = SeenStore(stateDir()).update(Server, User, ids({ "a", "b", "c" }));
    QVERIFY(!restarted.damaged);
    QCOMPARE(restarted.newNumbers, numbers({ 3 }));
}

void TestSeenStore::unwritableFolderKeepsIdsInMemory()
{
    // A plain file where the folder belongs.
    QVERIFY(QDir().mkpath(m_temp->filePath(QStringLiteral("state"))));
    // A plain file stands where the store's folder must go, so the folder can never be made.
    QVERIFY(writeFile(stateDir(), "in the way"));

    SeenStore store(stateDir());
    const SeenStore::Result first = store.update(Server, User, ids({ "a" }));
    QVERIFY(first.firstCheck);
    QVERIFY(!first.saved);
    // The error names the folder that could not be made.
    QVERIFY(store.errorString().contains(stateDir()));

    const SeenStore::Result second = store.update(Server, User, ids({ "a", "b" }));
    QVERIFY(!second.firstCheck);
    // The ids from the first call are kept in memory, so only "b" (message 2) is new, and the file
    // in the way is left untouched.
    QCOMPARE(second.newNumbers, numbers({ 2 }));
    QCOMPARE(contents(stateDir()), QByteArray("in the way"));
}

void TestSeenStore::failedSaveKeepsThisRunsMemory_data()
{
    QTest::addColumn<QString>("fault");
    // A full disk: the process may write no file larger than the old one.
    QTest::newRow("disk full") << QStringLiteral("full");
    QTest::newRow("folder cannot be written") << QStringLiteral("read-only");
}

void TestSeenStore::failedSaveKeepsThisRunsMemory()
{
    QFETCH(QString, fault);
    SeenStore store(stateDir());
    const QString path = store.filePath(Server, User);
    QVERIFY(store.update(Server, User, ids({ "a" })).saved);
    const QByteArray oldFile = contents(path);
    QVERIFY(!oldFile.isEmpty());

    // Longer ids than the old file holds, so that the new one is larger.
    const Ids now = ids({ "a", "b-0123456789012345678901234567890123456789",
        "c-0123456789012345678901234567890123456789", "d-0123456789012345678901234567890123456789" });

    struct rlimit oldLimit
    {
    };
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &oldLimit) == 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignoring it
    // makes the write fail with an error instead.
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    // Restores the size limit, the signal handler and the folder's mode; run once by hand below
    // and again by the guard, which does no harm.
    const auto undo = [&] {
        ::setrlimit(RLIMIT_FSIZE, &oldLimit);
        std::signal(SIGXFSZ, oldSignal);
        ::chmod(QFile::encodeName(stateDir()).constData(), 0700);
    };
    const auto restore = qScopeGuard(undo);
    if (fault == u"full") {
        struct rlimit limit = oldLimit;
        // Old size plus 16 bytes: the old file fits, the longer new one cannot.
        limit.rlim_cur = rlim_t(oldFile.size() + 16);
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
    } else {
        if (::geteuid() == 0)
            QSKIP("root writes into any folder");
        // 0500 lets the folder be read and searched but not written, so no file can be created or
        // renamed in it.
        QVERIFY(::chmod(QFile::encodeName(stateDir()).constData(), 0500) == 0);
    }

    const SeenStore::Result first = store.update(Server, User, now);
    // On failure, prints what the file holds.
    QVERIFY2(!first.saved, contents(path).constData());
    QVERIFY(!store.errorString().isEmpty());
    QCOMPARE(first.newNumbers, numbers({ 2, 3, 4 }));
    // The failed save left the old file intact.
    QCOMPARE(contents(path), oldFile);

    // The old file is out of date: what this run knows counts, so the same
    // mail is not announced again at every check.
    for (int check = 0; check < 2; ++check) {
        const SeenStore::Result again = store.update(Server, User, now);
        QVERIFY(!again.saved);
        QVERIFY(!again.firstCheck);
        QCOMPARE(again.newNumbers, QList<int>());
    }
    const SeenStore::Result more = store.update(Server, User, now + Ids { "e" });
    // "e" is appended as message 5 and is the only new id.
    QCOMPARE(more.newNumbers, numbers({ 5 }));

    // Once a save works again, the file catches up and holds for a restart.
    undo();
    const SeenStore::Result saved = store.update(Server, User, now + Ids { "e" });
    QVERIFY(saved.saved);
    QCOMPARE(saved.newNumbers, QList<int>());
    SeenStore restarted(stateDir());
    // A fresh store reading only the file knows all five.
    QCOMPARE(restarted.update(Server, User, now + Ids { "e" }).newNumbers, QList<int>());
}

void TestSeenStore::permissions_data()
{
    QTest::addColumn<int>("mask");
    // Under every mask the store's folders must end at 0700 and its file at 0600.
    QTest::newRow("umask 022") << 022;
    QTest::newRow("umask 000") << 0;
    QTest::newRow("umask 077") << 077;
}

void TestSeenStore::permissions()
{
    QFETCH(int, mask);
    // The previous umask returns when scope is destroyed at the end of the test.
    const UmaskScope scope(mode_t(mask & 0777));

    // Both the state root and our folder are missing.
    SeenStore store(stateDir());
    QVERIFY(store.update(Server, User, ids({ "a" })).saved);
    QCOMPARE(modeOf(stateDir()), 0700);
    // The state root, made by the store as a parent of its folder, is tightened to 0700 too.
    QCOMPARE(modeOf(m_temp->filePath(QStringLiteral("state"))), 0700);
    QCOMPARE(modeOf(store.filePath(Server, User)), 0600);

    // A rewrite keeps it so.
    QVERIFY(store.update(Server, User, ids({ "a", "b" })).saved);
    QCOMPARE(modeOf(store.filePath(Server, User)), 0600);
    // No temporary files are left behind.
    QCOMPARE(QDir(stateDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { QFileInfo(store.filePath(Server, User)).fileName() });
}

void TestSeenStore::looseModesAreTightened()
{
    SeenStore store(stateDir());
    QVERIFY(store.update(Server, User, ids({ "a" })).saved);
    const QString path = store.filePath(Server, User);
    // Loosens both modes after a first save.
    QVERIFY(::chmod(QFile::encodeName(stateDir()).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);

    // Nothing changed on the server, yet the modes are put right.
    const SeenStore::Result result = SeenStore(stateDir()).update(Server, User, ids({ "a" }));
    QVERIFY(result.newNumbers.isEmpty());
    QVERIFY(result.saved);
    QCOMPARE(modeOf(stateDir()), 0700);
    QCOMPARE(modeOf(path), 0600);
}

void TestSeenStore::otherAccountUntouched()
{
    SeenStore store(stateDir());
    const QString bob = QStringLiteral("bob");
    QVERIFY(store.update(Server, bob, ids({ "x", "y" })).saved);
    const QString bobPath = store.filePath(Server, bob);
    const QByteArray before = contents(bobPath);
    // The modification time shows the file was not even rewritten, not merely rewritten with the
    // same bytes.
    const QDateTime modified = QFileInfo(bobPath).lastModified();
    QVERIFY(!before.isEmpty());

    QVERIFY(store.update(Server, User, ids({ "a" })).saved);
    QVERIFY(store.update(Server, User, ids({ "b" })).saved);
    // A damaged file of one account spoils nothing of the other.
    QVERIFY(writeFile(store.filePath(Server, User), "junk"));
    QVERIFY(store.update(Server, User, ids({ "c" })).saved);

    QCOMPARE(contents(bobPath), before);
    QCOMPARE(QFileInfo(bobPath).lastModified(), modified);
    const SeenStore::Result result = SeenStore(stateDir()).update(Server, bob, ids({ "x", "y", "z" }));
    QVERIFY(!result.firstCheck);
    QCOMPARE(result.newNumbers, numbers({ 3 }));
}

void TestSeenStore::changeOfServerOrUserStartsAfresh()
{
    SeenStore store(stateDir());
    QVERIFY(store.update(Server, User, ids({ "a", "b" })).saved);

    // Only the user differs, so it is a separate account seen for the first time.
    const SeenStore::Result user = store.update(Server, QStringLiteral("ann2"), ids({ "a", "b" }));
    QVERIFY(user.firstCheck);
    QCOMPARE(user.newNumbers, numbers({ 1, 2 }));
    const SeenStore::Result server
        = store.update(QStringLiteral("pop2.example.org"), User, ids({ "a", "b" }));
    QVERIFY(server.firstCheck);
    QCOMPARE(server.newNumbers, numbers({ 1, 2 }));

    // Names that run together differently are different accounts.
    QVERIFY(SeenStore::accountHash(QStringLiteral("a"), QStringLiteral("b\nc"))
        != SeenStore::accountHash(QStringLiteral("a\nb"), QStringLiteral("c")));
    // Joined directly, both pairs would read "abc"; their file paths must still differ.
    QVERIFY(store.filePath(QStringLiteral("ab"), QStringLiteral("c"))
        != store.filePath(QStringLiteral("a"), QStringLiteral("bc")));

    // Back to the first account: it is still known.
    QVERIFY(store.update(Server, User, ids({ "a", "b" })).newNumbers.isEmpty());
}

void TestSeenStore::namesNeverReachThePath()
{
    SeenStore store(stateDir());
    const QString server = QStringLiteral("../../escape");
    // Fourteen characters, counting the newline, the embedded NUL and the final "x"; the explicit
    // size keeps the NUL.
    const QString user = QString::fromLatin1("/etc/passwd\n\0x", 14);
    QVERIFY(store.update(server, user, ids({ "a" })).saved);

    const QString path = store.filePath(server, user);
    // The path stays directly in the state folder, whatever the names hold.
    QCOMPARE(QFileInfo(path).absolutePath(), stateDir());
    // The file name is 64 lowercase hex characters and ".seen".
    static const QRegularExpression name(QStringLiteral("^[0-9a-f]{64}\\.seen$"));
    QVERIFY2(name.match(QFileInfo(path).fileName()).hasMatch(), qPrintable(path));
    QCOMPARE(
        QDir(m_temp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { "state" });
    QVERIFY(!contents(path).contains("escape"));
    // Neither name reaches the file's contents either.
    QVERIFY(!contents(path).contains("passwd"));
}

void TestSeenStore::malformedIdsAreIgnored()
{
    SeenStore store(stateDir());
    // After the 71-character id and the line break, the numbers run 1 "a", 2 empty, 3 "b c", 4
    // repeated "a", 5 the long id, 6 the line break, 7 "d".
    Ids given = ids({ "a", "", "b c", "a" });
    given.append(QByteArray(71, 'x'));
    given.append("line\nbreak");
    given.append("d");
    const SeenStore::Result result = store.update(Server, User, given);
    // Only "a" and "d" are sound, so only 1 and 7 are new.
    QCOMPARE(result.newNumbers, numbers({ 1, 7 }));
    QVERIFY(result.saved);
    // Only the sound ids are saved.
    QCOMPARE(contents(store.filePath(Server, User)).split('\n').mid(1), Ids({ "a", "d", "" }));
}

void TestSeenStore::compareRecordsNothing()
{
    // The cycle asks first and records once the mail has been announced.
    SeenStore store(stateDir());
    const Ids first = ids({ "a", "", "a", "b" });
    // Numbers run 1 "a", 2 empty, 3 repeated "a", 4 "b"; compare reports 1 and 4 but writes no
    // file.
    const SeenStore::Result unknown = store.compare(Server, User, first);
    QVERIFY(unknown.firstCheck);
    QCOMPARE(unknown.newNumbers, numbers({ 1, 4 }));
    QVERIFY(!unknown.saved);
    QVERIFY(!QFileInfo::exists(store.filePath(Server, User)));
    // Since compare recorded nothing, update on the same list reports the same numbers.
    QCOMPARE(store.update(Server, User, first).newNumbers, unknown.newNumbers);

    const QByteArray saved = contents(store.filePath(Server, User));
    // Only "c", at message 2, is unknown.
    const SeenStore::Result more = store.compare(Server, User, ids({ "b", "c", "a" }));
    QVERIFY(!more.firstCheck);
    QCOMPARE(more.newNumbers, numbers({ 2 }));
    // Asked again, the same: nothing was learnt, nothing written.
    QCOMPARE(store.compare(Server, User, ids({ "b", "c", "a" })).newNumbers, numbers({ 2 }));
    QCOMPARE(contents(store.filePath(Server, User)), saved);
}

void TestSeenStore::compareSetsDamageAside()
{
    // The cycle asks before it records: the damage must show then, and once.
    SeenStore store(stateDir());
    const QString path = store.filePath(Server, User);
    const QString aside = path + QLatin1String(".damaged");
    QVERIFY(QDir().mkpath(stateDir()));
    QVERIFY(writeFile(path, "junk\n"));
    // Even compare sets the damage aside, so it shows on the cycle's first question.
    const SeenStore::Result damaged = store.compare(Server, User, ids({ "a", "b" }));
    QVERIFY(damaged.damaged);
    QVERIFY(damaged.firstCheck);
    QCOMPARE(damaged.newNumbers, numbers({ 1, 2 }));
    QVERIFY(!damaged.saved);
    // The damaged file was moved away, and compare wrote nothing in its place.
    QCOMPARE(stateEntries(), QStringList { QFileInfo(aside).fileName() });
    QCOMPARE(contents(aside), QByteArray("junk\n"));

    const SeenStore::Result again = store.compare(Server, User, ids({ "a", "b" }));
    // The aside is done, so the damage is not reported twice; with nothing recorded it is still a
    // first check.
    QVERIFY(!again.damaged);
    QVERIFY(again.firstCheck);
    const SeenStore::Result recorded = store.update(Server, User, ids({ "a", "b" }));
    QVERIFY(!recorded.damaged);
    QVERIFY2(recorded.saved, qPrintable(store.errorString()));
    // After the update, compare finds both ids known.
    QVERIFY(store.compare(Server, User, ids({ "a", "b" })).newNumbers.isEmpty());
}

// Runs the tests under a non-GUI application object.
QTEST_GUILESS_MAIN(TestSeenStore)
#include "tst_seenstore.moc"
