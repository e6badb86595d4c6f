/*
 * Tests the settings store's free functions against a real INI file kept under a fresh temporary
 * folder for each test. init points XDG_CONFIG_HOME at that folder and sets the umask to 022.
 * cleanup puts the environment and umask back and deletes the folder, so every test starts with no
 * settings file. Tests either write through the store and then inspect the file's raw bytes, or
 * place hand-made bytes with writeRaw and check how reads and the next write treat them. Each
 * data-driven test pairs a _data slot that fills QTest columns with a slot that fetches one row at
 * a time.
 */
#include "privatehome.h"
#include "settingsstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

// The options section plus the account sections "0" to "5", so a store written through every entry
// holds seven sections.
const QStringList Sections = { "Options", "0", "1", "2", "3", "4", "5" };

QByteArray readBytes(const QString &path)
{
    // A missing or unreadable file gives an empty array, so comparing against earlier contents
    // still works when no file exists.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool isCleanUtf8(const QByteArray &bytes)
{
    // The decoded text is not used; only hasError matters, and it is true when any byte sequence
    // was not valid UTF-8. Empty input counts as clean.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    return !decoder.hasError();
}

// "section/key=value" checks; the value is everything after the first "=".
void verifyReads(const QStringList &checks)
{
    // Each check splits at the first "/" and the first "=". For example, "0/Default=a=b" gives
    // slash 1 and eq 9, hence section "0", key mid(2, 7) = "Default" and expected value "a=b".
    // Section and key must therefore contain neither character.
    for (const QString &check : checks) {
        const qsizetype slash = check.indexOf(u'/');
        const qsizetype eq = check.indexOf(u'=');
        const QString section = check.left(slash);
        const QString key = check.mid(slash + 1, eq - slash - 1);
        const QString value = ReadSetting(section, key);
        // Only the first 80 characters of the read value go into the failure message, so a
        // multi-megabyte value does not flood the log.
        QVERIFY2(value == check.mid(eq + 1),
            qPrintable(QStringLiteral("%1/%2 read \"%3\"").arg(section, key, value.left(80))));
    }
}

// Returns the permission bits, including setuid, setgid and sticky, with the file-type bits masked
// off. Returns 0 when stat fails, so a missing path never matches 0700 or 0600.
uint modeOf(const QString &path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Returns 0 when stat fails; writeReplacesTheFileWhole rejects 0 before comparing two inodes.
quint64 inodeOf(const QString &path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_ino;
}

} // namespace

// QtTest runs every private slot below as a test function, and a slot named with _data feeds rows
// to the slot of the same name without it.
class TestSettingsStore : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls init before each test function, once per data row, and cleanup after it, so
    // state never carries from one row to the next.
    void init();
    void cleanup();

    void filePathFollowsConfigHome();
    void emptyStoreReadsEmpty_data();
    void emptyStoreReadsEmpty();
    void sectionsAreSeparate();
    void textsComeBackExactly_data();
    void textsComeBackExactly();
    void everyByteRoundTrips_data();
    void everyByteRoundTrips();
    void everyCodeUnitRoundTrips();
    void scrambleText_data();
    void scrambleText();
    void storedPasswordRoundTrips_data();
    void storedPasswordRoundTrips();
    void handWrittenValues_data();
    void handWrittenValues();
    void damagedFiles_data();
    void damagedFiles();
    void headerWithCommentOrBlanks_data();
    void headerWithCommentOrBlanks();
    void unknownLinesAreKept_data();
    void unknownLinesAreKept();
    void invalidNamesAreRefused_data();
    void invalidNamesAreRefused();
    void ownerOnlyPermissions_data();
    void ownerOnlyPermissions();
    void writeReplacesTheFileWhole();
    void fullDiskKeepsPreviousContents();
    void unwritablePlaceChangesNothing();
    void batchIsOneWrite();
    void batchIsAllOrNothing();
    void batchRemovesKeys();

private:
    // All three paths derive from the current temporary folder, so they are valid only between
    // init and cleanup.
    QString configHome() const { return m_home->filePath(QStringLiteral("config")); }
    QString folder() const { return configHome() + QStringLiteral("/Mailvane"); }
    QString file() const { return folder() + QStringLiteral("/Mailvane.conf"); }
    // Places bytes in the settings file directly, bypassing the store, to simulate a file edited
    // by hand or damaged.
    void writeRaw(const QByteArray &bytes);

    // Held by pointer so that init can make a new folder per test and cleanup's reset deletes it
    // along with everything beneath it.
    std::unique_ptr<QTemporaryDir> m_home;
    // Values saved in init and restored in cleanup, because tests change these variables and the
    // umask for the whole process.
    QByteArray m_oldConfigHome;
    QByteArray m_oldHome;
    mode_t m_oldUmask = 0;
};

void TestSettingsStore::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    m_oldConfigHome = qgetenv("XDG_CONFIG_HOME");
    m_oldHome = qgetenv("HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
    // A common default umask, so permission results do not depend on how the runner was started;
    // ownerOnlyPermissions changes it further.
    m_oldUmask = ::umask(022);
    // Every test works below its own temporary folder, never in a real home.
    QVERIFY(SettingsFilePath().startsWith(m_home->path() + u'/'));
}

void TestSettingsStore::cleanup()
{
    ::umask(m_oldUmask);
    // Restores both variables, because filePathFollowsConfigHome changes HOME and unsets
    // XDG_CONFIG_HOME.
    qputenv("XDG_CONFIG_HOME", m_oldConfigHome);
    qputenv("HOME", m_oldHome);
    if (m_home) {
        // A test may leave a folder without write permission behind.
        QFile::setPermissions(folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Deleting the QTemporaryDir removes the folder tree, including any settings file a test left
    // behind.
    m_home.reset();
}

void TestSettingsStore::writeRaw(const QByteArray &bytes)
{
    // The folder is made here under the umask of 022 rather than by the store, so its mode may
    // differ from what the store would create.
    QVERIFY(QDir().mkpath(folder()));
    QFile out(file());
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(out.write(bytes), bytes.size());
}

// The path is looked up from the environment on each call, not fixed once.
void TestSettingsStore::filePathFollowsConfigHome()
{
    QCOMPARE(SettingsFilePath(), file());

    const QString home = m_home->filePath(QStringLiteral("home"));
    qputenv("HOME", QFile::encodeName(home));
    // With XDG_CONFIG_HOME unset, the path falls back to HOME plus ".config".
    qunsetenv("XDG_CONFIG_HOME");
    QCOMPARE(SettingsFilePath(), home + QStringLiteral("/.config/Mailvane/Mailvane.conf"));
    // A relative XDG_CONFIG_HOME is not used; the same HOME-based fallback applies.
    qputenv("XDG_CONFIG_HOME", "relative/config");
    QCOMPARE(SettingsFilePath(), home + QStringLiteral("/.config/Mailvane/Mailvane.conf"));

    // Looked up afresh: a write goes where the variable now points.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
    // The write must land in the temporary config folder, and the HOME-based folder must never be
    // created.
    WriteSetting("Options", "Interval", "10");
    QVERIFY(QFile::exists(file()));
    QVERIFY(!QFileInfo::exists(home));
}

void TestSettingsStore::emptyStoreReadsEmpty_data()
{
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");

    // One row for every options key named here, so that no known key reads non-empty from an
    // absent file.
    for (const char *key : { "Interval", "isCheckOnStart", "ExitConfirm", "FerrymanPath", "isLoadFerryman",
             "isKillFerryman", "DisconnectOnDone", "ServerTimeout", "isAlwaysOnline" })
        QTest::addRow("Options/%s", key) << "Options" << key;
    // Six keys for each of the accounts 0 to 5; the loop bound matches the last entry of Sections.
    for (int account = 0; account <= 5; ++account) {
        for (const char *key :
            { "Default", "Lines2Preview", "ServerName", "UserName", "Password", "isChecked" })
            QTest::addRow("%d/%s", account, key) << QString::number(account) << key;
    }
    // Section "9" lies outside Sections and still reads empty.
    QTest::newRow("unknown section") << "9"
                                     << "Default";
}

void TestSettingsStore::emptyStoreReadsEmpty()
{
    QFETCH(QString, section);
    QFETCH(QString, key);
    // With no file present, every read must return an empty string.
    const QString value = ReadSetting(section, key);
    QVERIFY(value.isEmpty());
    QCOMPARE(value, QString(""));
    // Reading creates nothing.
    QVERIFY(!QFileInfo::exists(folder()));
}

void TestSettingsStore::sectionsAreSeparate()
{
    // Fills each of the seven sections with a distinct Default value, so that a write landing in
    // the wrong section would show up below.
    for (const QString &section : Sections)
        WriteSetting(section, "Default", QStringLiteral("name of ") + section);
    // A second key in Options, followed by an overwrite of one existing value in section 3.
    WriteSetting("Options", "Interval", "10");
    WriteSetting("3", "Default", "Third");

    for (const QString &section : Sections)
        QCOMPARE(ReadSetting(section, "Default"),
            section == QStringLiteral("3") ? QStringLiteral("Third") : QStringLiteral("name of ") + section);
    QCOMPARE(ReadSetting("Options", "Interval"), QString("10"));
    // Keys are per section: Interval exists in Options but not in 3.
    QCOMPARE(ReadSetting("3", "Interval"), QString(""));

    // An ordinary INI file, one line per key, the rewritten key in its place.
    const QString text = QString::fromUtf8(readBytes(file()));
    // The new Interval line is appended after Default inside the existing Options block, not added
    // as a second block.
    QVERIFY2(text.contains(u"[Options]\nDefault=name of Options\nInterval=10\n"), qPrintable(text));
    QVERIFY2(text.contains(u"[3]\nDefault=Third\n"), qPrintable(text));
    // Seven Default lines and one header per section: rewriting "3" replaced its line rather than
    // adding one.
    QCOMPARE(text.count(u"Default="), Sections.size());
    for (const QString &section : Sections)
        QCOMPARE(text.count(u'[' + section + u']'), 1);
}

void TestSettingsStore::textsComeBackExactly_data()
{
    QTest::addColumn<QString>("text");
    // Rows marked false are those whose value must be quoted or escaped in the file: a leading
    // quote, leading or trailing blanks, a tab, line breaks.
    QTest::addColumn<bool>("plainInFile"); // written as it is, readable by eye

    QTest::newRow("comma") << "Work, main" << true;
    QTest::newRow("commas without blanks") << "a,b,,c" << true;
    QTest::newRow("double quotes inside") << "say \"hi\"" << true;
    QTest::newRow("double quote first") << "\"quoted\"" << false;
    QTest::newRow("single quotes") << "'single'" << true;
    QTest::newRow("semicolon") << "a; b" << true;
    QTest::newRow("semicolon first") << ";not a comment" << true;
    QTest::newRow("hash first") << "#not a comment" << true;
    QTest::newRow("equals") << "a=b=c" << true;
    QTest::newRow("equals first") << "=x" << true;
    QTest::newRow("leading @") << "@home" << true;
    QTest::newRow("@Variant") << "@Variant(\\0\\0\\0\\x7f)" << true;
    QTest::newRow("@ByteArray") << "@ByteArray(abc)" << true;
    QTest::newRow("@@") << "@@" << true;
    QTest::newRow("backslash") << "a\\b" << true;
    QTest::newRow("escape-looking text") << "\\n\\t\\x41\\u0041" << true;
    QTest::newRow("windows path with blanks") << "C:\\Program Files\\Ferryman\\Ferryman.exe" << true;
    QTest::newRow("unix path with blanks") << "/home/a b/Ferry man/ferryman" << true;
    QTest::newRow("section-looking") << "[0]" << true;
    QTest::newRow("leading and trailing blanks") << "  padded  " << false;
    QTest::newRow("blank only") << " " << false;
    QTest::newRow("tab inside") << "a\tb" << false;
    QTest::newRow("line break") << "line1\nline2\r\nline3" << false;
    QTest::newRow("empty") << "" << true;
    QTest::newRow("German") << QString::fromUtf8("Grüße, Jürgen") << true;
    QTest::newRow("Japanese") << QString::fromUtf8("日本語のメール") << true;
    QTest::newRow("emoji") << QString::fromUtf8("mail 📬") << true;
    QTest::newRow("backslash at end") << "C:\\" << true;
    QTest::newRow("quote and backslash, quoted") << " \\\" " << false;
}

void TestSettingsStore::textsComeBackExactly()
{
    QFETCH(QString, text);
    QFETCH(bool, plainInFile);

    // Keys written before and after Default catch escaping errors that end a value early or
    // swallow the next line.
    WriteSetting("0", "ServerName", "before");
    WriteSetting("0", "Default", text);
    WriteSetting("0", "UserName", "after");
    // The same text also goes into the options section, under a key that holds paths.
    WriteSetting("Options", "FerrymanPath", text);

    verifyReads({ QStringLiteral("0/Default=") + text, QStringLiteral("Options/FerrymanPath=") + text,
        "0/ServerName=before", "0/UserName=after" });

    const QByteArray bytes = readBytes(file());
    // Whatever the text, the file must stay valid UTF-8.
    QVERIFY(isCleanUtf8(bytes));
    // For plain rows the value must appear verbatim on its own line, readable by eye.
    if (plainInFile)
        QVERIFY2(QString::fromUtf8(bytes).contains(QStringLiteral("\nDefault=") + text + u'\n'),
            bytes.constData());
}

void TestSettingsStore::everyByteRoundTrips_data()
{
    QTest::addColumn<int>("code");
    // 256 rows for the code points U+0000 to U+00FF, covering control characters, DEL and Latin-1.
    for (int code = 0; code <= 255; ++code)
        QTest::addRow("%d", code) << code;
}

void TestSettingsStore::everyByteRoundTrips()
{
    QFETCH(int, code);
    // Alone, the character is also the first and the last of its value.
    const QString alone(1, QChar(char16_t(code)));
    // For code 10 this gives "a\nb", a line break in the middle of the value.
    const QString inside = QStringLiteral("a") + alone + QStringLiteral("b");

    WriteSetting("1", "Password", alone);
    WriteSetting("1", "UserName", inside);

    QCOMPARE(ReadSetting("1", "Password"), alone);
    QCOMPARE(ReadSetting("1", "UserName"), inside);
    // Control characters and Latin-1 code points must be encoded so that the file still decodes as
    // UTF-8.
    QVERIFY(isCleanUtf8(readBytes(file())));
}

void TestSettingsStore::everyCodeUnitRoundTrips()
{
    // Every UTF-16 unit, lone surrogates and non-characters included.
    QString all;
    // All 65536 UTF-16 units go into one value, so a single write covers unpaired surrogates that
    // do not form valid UTF-16 on their own.
    for (int code = 0; code <= 0xFFFF; ++code)
        all += QChar(char16_t(code));
    WriteSetting("5", "Password", all);
    // A following key proves that the long value did not run into the next line.
    WriteSetting("5", "UserName", "bob");
    QCOMPARE(ReadSetting("5", "Password"), all);
    QCOMPARE(ReadSetting("5", "UserName"), QString("bob"));
    // The unpaired surrogates must be stored in a form that keeps the file valid UTF-8.
    QVERIFY(isCleanUtf8(readBytes(file())));
}

void TestSettingsStore::scrambleText_data()
{
    QTest::addColumn<QString>("text");

    QString allBytes;
    // Code points 0 to 255, the range where scrambling XORs with PasswordMask.
    for (int code = 0; code <= 255; ++code)
        allBytes += QChar(char16_t(code));
    QString longest;
    // 255 characters, code points 1 to 255, with no NUL among them.
    for (int i = 0; i < 255; ++i)
        longest += QChar(char16_t(1 + i));

    QTest::newRow("empty") << "";
    QTest::newRow("word") << "secret";
    // A character equal to the mask scrambles to NUL, as checked at the end of scrambleText.
    QTest::newRow("mask character") << QString(QChar(char16_t(PasswordMask)));
    QTest::newRow("mask characters") << QString(3, QChar(char16_t(PasswordMask)));
    QTest::newRow("every single byte") << allBytes;
    QTest::newRow("255 characters") << longest;
    QTest::newRow("beyond Latin-1") << QString::fromUtf8("pässwörd€漢字😀");
}

void TestSettingsStore::scrambleText()
{
    QFETCH(QString, text);
    const QString scrambled = ScrambleText(text);
    // Scrambling keeps the length and undoes itself when applied twice.
    QCOMPARE(scrambled.size(), text.size());
    QCOMPARE(ScrambleText(scrambled), text);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const char16_t s = scrambled[i].unicode();
        // Below 256 each unit is XORed with PasswordMask; at 256 and above the result stays at 256
        // or more and keeps its high or low surrogate kind, so surrogate pairs stay pairs.
        if (c < 256) {
            QCOMPARE(s, char16_t(c ^ PasswordMask));
        } else {
            QVERIFY(s >= 256);
            QCOMPARE(QChar::isHighSurrogate(s), QChar::isHighSurrogate(c));
            QCOMPARE(QChar::isLowSurrogate(s), QChar::isLowSurrogate(c));
        }
    }
    if (text == QString(QChar(char16_t(PasswordMask))))
        QCOMPARE(scrambled, QString(QChar(u'\0')));
}

void TestSettingsStore::storedPasswordRoundTrips_data()
{
    // Reuses the scramble rows, so every scrambled form is also stored through the file.
    scrambleText_data();
}

void TestSettingsStore::storedPasswordRoundTrips()
{
    QFETCH(QString, text);
    WriteSetting("2", "UserName", "bob");
    // The scrambled text may contain NUL and control characters, and it sits between two plain
    // keys to check that it stays confined to its own line.
    WriteSetting("2", "Password", ScrambleText(text));
    WriteSetting("2", "ServerName", "pop.example.org");

    // Unscrambling the stored value must give back the original text.
    QCOMPARE(ScrambleText(ReadSetting("2", "Password")), text);
    verifyReads({ "2/UserName=bob", "2/ServerName=pop.example.org" });
    const QByteArray bytes = readBytes(file());
    QVERIFY(isCleanUtf8(bytes));
    // The neighbouring keys stay plain in the file, so the scrambled value's encoding did not
    // spill into them.
    QVERIFY(bytes.contains("\nUserName=bob\n"));
    QVERIFY(bytes.contains("\nServerName=pop.example.org\n"));
}

void TestSettingsStore::handWrittenValues_data()
{
    // Each row is a file as a person might write it, with reads that must follow.
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QStringList>("reads");

    QTest::newRow("unquoted comma") << QByteArray("[0]\nDefault=Work, main\n")
                                    << QStringList { "0/Default=Work, main" };
    QTest::newRow("unquoted comma, odd spacing")
        << QByteArray("[0]\nDefault=a,b ,  c\n") << QStringList { "0/Default=a,b ,  c" };
    // Surrounding double quotes are dropped when the file is read.
    QTest::newRow("quoted comma") << QByteArray("[0]\nDefault=\"Work, main\"\n")
                                  << QStringList { "0/Default=Work, main" };
    QTest::newRow("@Variant text") << QByteArray("[0]\nDefault=@Variant(\\0\\0\\0\\x7f\\0)\n")
                                   << QStringList { "0/Default=@Variant(\\0\\0\\0\\x7f\\0)" };
    QTest::newRow("@ByteArray text") << QByteArray("[0]\nDefault=@ByteArray(x)\n")
                                     << QStringList { "0/Default=@ByteArray(x)" };
    // Backslashes in an unquoted value read back literally, not as escapes.
    QTest::newRow("backslashes unquoted")
        << QByteArray("[Options]\nFerrymanPath=C:\\Program Files\\Ferryman\\Ferryman.exe\n")
        << QStringList { "Options/FerrymanPath=C:\\Program Files\\Ferryman\\Ferryman.exe" };
    // Blanks around header names, keys and values are trimmed.
    QTest::newRow("blanks around key and value")
        << QByteArray("[ Options ]\n  Interval =  7  \n") << QStringList { "Options/Interval=7" };
    QTest::newRow("CRLF and comments")
        << QByteArray("; settings\r\n[Options]\r\n# note\r\nInterval=7\r\nExitConfirm=1\r\n")
        << QStringList { "Options/Interval=7", "Options/ExitConfirm=1" };
    // A leading UTF-8 byte order mark does not spoil the first header.
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF[Options]\nInterval=7\n")
                                     << QStringList { "Options/Interval=7" };
    // An unclosed quote is kept as part of the value.
    QTest::newRow("unterminated quote reads as shown")
        << QByteArray("[0]\nDefault=\"Work\n") << QStringList { "0/Default=\"Work" };
    // Text after a closing quote is dropped.
    QTest::newRow("text after closing quote ignored")
        << QByteArray("[0]\nDefault=\"Work\" tail\n") << QStringList { "0/Default=Work" };
    // Only the following section is checked; an invalid UTF-8 value must not end parsing.
    QTest::newRow("Latin-1 bytes do not stop the file")
        << QByteArray("[0]\nDefault=Gr\xFC\xDF\n[Options]\nInterval=7\n")
        << QStringList { "Options/Interval=7" };
    QTest::newRow("no newline at end")
        << QByteArray("[Options]\nInterval=7") << QStringList { "Options/Interval=7" };
}

void TestSettingsStore::handWrittenValues()
{
    // Reads only; no write is made, so the hand-made file is never rewritten in this test.
    QFETCH(QByteArray, contents);
    QFETCH(QStringList, reads);
    writeRaw(contents);
    verifyReads(reads);
}

void TestSettingsStore::damagedFiles_data()
{
    QTest::addColumn<QByteArray>("contents");
    // Each read is checked both before and after one unrelated write, so a rewrite may not lose or
    // change what was readable.
    QTest::addColumn<QStringList>("reads"); // before and after the next write
    // Byte runs that must survive the rewrite exactly.
    QTest::addColumn<QByteArrayList>("kept"); // still in the file after it

    QByteArray junk(64 * 1024, Qt::Uninitialized);
    // A fixed seed makes the junk identical on every run, so a failure can be repeated.
    QRandomGenerator random(20240611);
    for (char &byte : junk)
        byte = char(random.bounded(256));
    // With no "[" left, the junk can never start a section header.
    junk.replace('[', '(');

    QTest::newRow("binary junk only")
        << junk << QStringList { "Options/Interval=", "0/Default=" } << QByteArrayList();
    QTest::newRow("junk between good keys")
        << QByteArray("[Options]\nInterval=7\n" + junk + "\n[0]\nDefault=Work\n")
        << QStringList { "Options/Interval=7", "0/Default=Work" }
        << QByteArrayList { "[Options]\nInterval=7\n", "[0]\nDefault=Work\n" };
    // Keys before any header belong to no section and read empty, yet after the write they stay at
    // the top, with a blank line separating them from "[0]".
    QTest::newRow("missing section header")
        << QByteArray("Interval=7\nDefault=Stray\n[0]\nServerName=pop.example.org\n")
        << QStringList { "Options/Interval=", "0/Default=", "0/ServerName=pop.example.org" }
        << QByteArrayList { "Interval=7\nDefault=Stray\n\n[0]\nServerName=pop.example.org\n" };
    // A 10 MiB value must read back whole and not hide the section after it.
    QTest::newRow("10 MB value") << QByteArray(
        "[0]\nDefault=" + QByteArray(10 * 1024 * 1024, 'x') + "\n[Options]\nInterval=7\n")
                                 << QStringList { QStringLiteral("0/Default=")
                                            + QString(10 * 1024 * 1024, u'x'),
                                        "Options/Interval=7" }
                                 << QByteArrayList();
    // A later duplicate key wins, and the repeated Options block is merged into the first, leaving
    // one Interval line.
    QTest::newRow("duplicate keys and sections")
        << QByteArray("[Options]\nInterval=7\nInterval=9\n[0]\nDefault=Work\n[Options]\nExitConfirm=1\n")
        << QStringList { "Options/Interval=9", "Options/ExitConfirm=1", "0/Default=Work" }
        << QByteArrayList { "[Options]\nInterval=9\nExitConfirm=1\n" };
    static const char withNul[] = "[0]\nDefault=Wo\0rk\n\0\0\0\n[Options]\nInterval=7\n";
    // sizeof minus one drops only the terminating NUL; the explicit length keeps the embedded NUL
    // bytes in the array.
    QTest::newRow("NUL bytes") << QByteArray(withNul, sizeof(withNul) - 1)
                               << QStringList { QStringLiteral("0/Default=Wo") + QString(QChar(u'\0'))
                                          + QStringLiteral("rk"),
                                      "Options/Interval=7" }
                               << QByteArrayList();
    // Lines with no "=" or no key are kept verbatim and do not set Interval.
    QTest::newRow("lines without =") << QByteArray("[Options]\nInterval\n=7\nExitConfirm=1\n")
                                     << QStringList { "Options/Interval=", "Options/ExitConfirm=1" }
                                     << QByteArrayList { "[Options]\nInterval\n=7\nExitConfirm=1\n" };
}

void TestSettingsStore::damagedFiles()
{
    QFETCH(QByteArray, contents);
    QFETCH(QStringList, reads);
    QFETCH(QByteArrayList, kept);
    writeRaw(contents);

    verifyReads(reads);
    // A write to a key absent from every row forces a full rewrite of the damaged file.
    WriteSetting("Options", "isCheckOnStart", "1");
    verifyReads(reads);
    verifyReads({ "Options/isCheckOnStart=1" });

    const QByteArray bytes = readBytes(file());
    for (const QByteArray &part : kept)
        QVERIFY2(bytes.contains(part), part.constData());
    // After the rewrite at most one Interval line exists, even in the duplicate row.
    QVERIFY(bytes.count("Interval=") <= 1);
}

void TestSettingsStore::headerWithCommentOrBlanks_data()
{
    // Variants of the line opening section 1: trailing comments, blanks, a tab, a carriage return.
    QTest::addColumn<QByteArray>("header"); // the line that starts account 1

    QTest::newRow("semicolon comment") << QByteArray("[1] ; work");
    QTest::newRow("hash comment") << QByteArray("[1] # x");
    QTest::newRow("comment without a blank") << QByteArray("[1];work");
    QTest::newRow("trailing blanks") << QByteArray("[1]   ");
    QTest::newRow("trailing tab") << QByteArray("[1]\t");
    // The "[old]" inside the comment must not be taken as a header.
    QTest::newRow("blanks inside and a comment") << QByteArray("  [ 1 ]  ; work [old]");
    QTest::newRow("CRLF and comment") << QByteArray("[1] ; work\r");
}

void TestSettingsStore::headerWithCommentOrBlanks()
{
    QFETCH(QByteArray, header);
    // Section 0's keys are followed by the header under test and section 1's keys with the same
    // names.
    writeRaw("[0]\nServerName=pop.home.example\nPassword=home\n" + header
        + "\nServerName=pop.work.example\nPassword=work\n");

    // Account 1's keys stay in account 1, before and after the next write.
    const QStringList reads { "0/ServerName=pop.home.example", "0/Password=home",
        "1/ServerName=pop.work.example", "1/Password=work" };
    verifyReads(reads);
    // The write adds a key to section 1 and so rewrites the file around the odd header.
    WriteSetting("1", "UserName", "bob");
    verifyReads(reads);
    verifyReads({ "1/UserName=bob", "0/UserName=" });

    // The header keeps its comment; the section is not written a second time.
    const QByteArray bytes = readBytes(file());
    // The header's text, with the surrounding whitespace and the carriage return trimmed, stays in
    // place, and the new key is appended at the end of section 1.
    QVERIFY2(
        bytes.contains(header.trimmed() + "\nServerName=pop.work.example\nPassword=work\nUserName=bob\n"),
        bytes.constData());
    // Two ServerName lines mean section 1 was not written out a second time.
    QCOMPARE(bytes.count("ServerName="), 2);
    QCOMPARE(bytes.count("UserName="), 1);
}

void TestSettingsStore::unknownLinesAreKept_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("section"); // written: section/key=value
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    // The exact file bytes expected after one write.
    QTest::addColumn<QByteArray>("expected"); // the whole file afterwards

    // Comments stay in place, and a blank line is put before each header after the first.
    QTest::newRow("comments in place")
        << QByteArray("; Mailvane settings\n[Options]\n# minutes\nInterval=7\n[0]\n; home\nDefault=Home\n")
        << "Options"
        << "Interval"
        << "9"
        << QByteArray(
               "; Mailvane settings\n\n[Options]\n# minutes\nInterval=9\n\n[0]\n; home\nDefault=Home\n");
    QTest::newRow("lines without = or key")
        << QByteArray("[Options]\nInterval\n=7\nExitConfirm=1\n") << "Options"
        << "Interval"
        << "9" << QByteArray("[Options]\nInterval\n=7\nExitConfirm=1\nInterval=9\n");
    QTest::newRow("kept exactly, blanks and all")
        << QByteArray("[0]\n  odd line  \nDefault=Home\n\tmore words \n") << "0"
        << "Default"
        << "Work" << QByteArray("[0]\n  odd line  \nDefault=Work\n\tmore words \n");
    // The comment right before the next header stays with that header; the new key goes in before
    // it.
    QTest::newRow("new key before the comment that ends a section")
        << QByteArray("[0]\nDefault=Home\n; the work account\n[1]\nDefault=Work\n") << "0"
        << "UserName"
        << "bob" << QByteArray("[0]\nDefault=Home\nUserName=bob\n; the work account\n\n[1]\nDefault=Work\n");
    QTest::newRow("section of comments only") << QByteArray("[0]\n; nothing yet\n") << "0"
                                              << "Default"
                                              << "Home" << QByteArray("[0]\n; nothing yet\nDefault=Home\n");
    // "[1] work" has text after the bracket, so it stays an unknown line in section 0 and is kept
    // unchanged.
    QTest::newRow("header with text after it is not a header")
        << QByteArray("[0]\nDefault=Home\n[1] work\nPassword=x\n") << "0"
        << "Default"
        << "Home2" << QByteArray("[0]\nDefault=Home2\n[1] work\nPassword=x\n");
    // Leading blank lines and runs of them are collapsed, leaving one blank line between sections.
    QTest::newRow("blank lines are not piled up")
        << QByteArray("\n\n[0]\n\n\nDefault=Home\n\n\n[1]\n\nDefault=Work\n\n") << "1"
        << "Default"
        << "Job" << QByteArray("[0]\nDefault=Home\n\n[1]\nDefault=Job\n");
    // The second "[0]" header and its comment are dropped, and its lines move under the first
    // "[0]".
    QTest::newRow("lines of a repeated section join the first")
        << QByteArray("[0]\nDefault=Home\n[1]\nDefault=Work\n[0] ; again\n; moved\nUserName=bob\n") << "0"
        << "Default"
        << "Home2" << QByteArray("[0]\nDefault=Home2\n; moved\nUserName=bob\n\n[1]\nDefault=Work\n");
    // A file with only a comment gains the new section after that comment and a blank line.
    QTest::newRow("new section after kept lines")
        << QByteArray("# only a comment\n") << "2"
        << "Default"
        << "New" << QByteArray("# only a comment\n\n[2]\nDefault=New\n");
}

void TestSettingsStore::unknownLinesAreKept()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QByteArray, expected);
    writeRaw(contents);

    WriteSetting(section, key, value);
    // The whole file is compared, not just the value, so every kept line and its position is
    // checked.
    QCOMPARE(readBytes(file()), expected);
    QCOMPARE(ReadSetting(section, key), value);

    // A second write of the same value changes nothing more.
    WriteSetting(section, key, value);
    QCOMPARE(readBytes(file()), expected);
}

void TestSettingsStore::invalidNamesAreRefused_data()
{
    // Each row holds a name that could not be written to an INI line and read back as the same
    // name.
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");

    QTest::newRow("empty section") << ""
                                   << "Default";
    QTest::newRow("empty key") << "0"
                               << "";
    QTest::newRow("key with =") << "0"
                                << "a=b";
    QTest::newRow("key with line break") << "0"
                                         << "a\nb";
    QTest::newRow("section with ]") << "0]"
                                    << "Default";
    QTest::newRow("section with line break") << "0\n[1"
                                             << "Default";
    QTest::newRow("key starting with [") << "0"
                                         << "[x";
    QTest::newRow("key with blanks around") << "0"
                                            << " Default ";
}

void TestSettingsStore::invalidNamesAreRefused()
{
    QFETCH(QString, section);
    QFETCH(QString, key);
    // A valid file exists first, so the refused write is seen to leave its bytes untouched.
    WriteSetting("0", "Default", "Work");
    const QByteArray before = readBytes(file());
    // The refused write changes nothing, and the refused name reads empty.
    WriteSetting(section, key, "value");
    QCOMPARE(readBytes(file()), before);
    QCOMPARE(ReadSetting(section, key), QString(""));
    QCOMPARE(ReadSetting("0", "Default"), QString("Work"));
}

void TestSettingsStore::ownerOnlyPermissions_data()
{
    // Umask values from fully open to owner-only; the result must not depend on them.
    QTest::addColumn<int>("mask");
    QTest::newRow("umask 000") << 0;
    QTest::newRow("umask 022") << 022;
    QTest::newRow("umask 077") << 077;
}

void TestSettingsStore::ownerOnlyPermissions()
{
    QFETCH(int, mask);
    ::umask(mode_t(mask));

    // The first write creates both folder and file, and both must end up owner-only.
    WriteSetting("0", "Password", ScrambleText("secret"));
    QCOMPARE(modeOf(folder()), 0700u);
    QCOMPARE(modeOf(file()), 0600u);

    // Widened by hand: the next write narrows both again.
    QVERIFY(::chmod(QFile::encodeName(folder()).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(file()).constData(), 0644) == 0);
    WriteSetting("0", "UserName", "bob");
    QCOMPARE(modeOf(folder()), 0700u);
    QCOMPARE(modeOf(file()), 0600u);

    // A folder that already existed, wide open, is narrowed at the first write.
    QVERIFY(QDir(folder()).removeRecursively());
    QVERIFY(QDir().mkpath(folder()));
    QVERIFY(::chmod(QFile::encodeName(folder()).constData(), 0777) == 0);
    WriteSetting("0", "UserName", "bob");
    QCOMPARE(modeOf(folder()), 0700u);
    QCOMPARE(modeOf(file()), 0600u);
}

void TestSettingsStore::writeReplacesTheFileWhole()
{
    WriteSetting("0", "Default", "Work");
    // Inode numbers tell whether the second write made a new file or rewrote the old one in place.
    const quint64 first = inodeOf(file());
    WriteSetting("0", "UserName", "bob");
    const quint64 second = inodeOf(file());
    // A new file is renamed over the old one: a reader, or a crash, sees either
    // the whole old file or the whole new one, never a file being rewritten.
    QVERIFY(first != 0 && second != 0);
    QVERIFY(first != second);
    // No temporary file is left beside the settings file.
    QCOMPARE(QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { "Mailvane.conf" });
    verifyReads({ "0/Default=Work", "0/UserName=bob" });
}

void TestSettingsStore::fullDiskKeepsPreviousContents()
{
    WriteSetting("0", "Default", "Work");
    WriteSetting("Options", "Interval", "10");
    const QByteArray before = readBytes(file());
    QVERIFY(!before.isEmpty());

    // A file size limit makes every write past it fail part-way, as a full
    // disk does.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &old) == 0);
    rlimit limited = old;
    // The limit is 4 KiB above the current size, and the 100000-character value below makes the
    // new file larger than that.
    limited.rlim_cur = rlim_t(before.size() + 4096);
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &limited) == 0);
    WriteSetting("0", "Lines2Preview", QString(100000, u'7'));
    // The old limit and signal handler are restored before the checks, so the test's own reads and
    // writes are not limited.
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &old) == 0);
    std::signal(SIGXFSZ, oldHandler);

    // The failed write leaves the old bytes and no temporary file.
    QCOMPARE(readBytes(file()), before);
    QCOMPARE(QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { "Mailvane.conf" });
    // The failed value is not held in memory either.
    QCOMPARE(ReadSetting("0", "Lines2Preview"), QString(""));

    // The failed value is not kept anywhere to turn up with a later write.
    WriteSetting("0", "UserName", "bob");
    verifyReads({ "0/Default=Work", "Options/Interval=10", "0/UserName=bob", "0/Lines2Preview=" });
}

void TestSettingsStore::unwritablePlaceChangesNothing()
{
    // The folder's place is taken by a file: nothing can be written, nothing breaks.
    QVERIFY(QDir().mkpath(configHome()));
    QFile blocker(folder());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.write("not a folder");
    blocker.close();

    WriteSetting("0", "Default", "Work");
    // The failed write leaves nothing readable, and the blocking file keeps its contents.
    QCOMPARE(ReadSetting("0", "Default"), QString(""));
    QCOMPARE(readBytes(folder()), QByteArray("not a folder"));
}

void TestSettingsStore::batchIsOneWrite()
{
    writeRaw("[1]\n; work account\nPassword=old\nServerName=pop.a\n");
    // SettingsFileWrites counts file replacements, so only differences are compared.
    const quint64 before = SettingsFileWrites();
    // Five pairs in one batch, with Default given twice; the file is replaced once.
    QVERIFY(WriteSettings("1",
        { { "Default", "Work" }, { "PasswordInKeyring", "1" }, { "Password", "" }, { "UserName", "bob" },
            { "Default", "Home" } }));
    // The file was replaced once, whatever the number of keys.
    QCOMPARE(SettingsFileWrites(), before + 1);
    // The later of two values for one key wins; the rest of the file stays.
    verifyReads(
        { "1/Default=Home", "1/PasswordInKeyring=1", "1/Password=", "1/UserName=bob", "1/ServerName=pop.a" });
    // The comment in the hand-made file survives the batch rewrite.
    QVERIFY(readBytes(file()).contains("; work account"));

    WriteSetting("1", "Lines2Preview", "5");
    // A single-key write counts as one more replacement.
    QCOMPARE(SettingsFileWrites(), before + 2);
}

void TestSettingsStore::batchIsAllOrNothing()
{
    WriteSetting("0", "Default", "Work");
    const QByteArray before = readBytes(file());
    const quint64 writes = SettingsFileWrites();

    // One name that would not read back refuses the whole batch.
    QVERIFY(!WriteSettings("0", { { "Default", "Home" }, { "bad=key", "x" } }));
    QVERIFY(!WriteSettings("bad]section", { { "Default", "Home" } }));
    QCOMPARE(readBytes(file()), before);
    QCOMPARE(SettingsFileWrites(), writes);

    // A write cut short, as by a full disk, keeps none of the batch.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &old) == 0);
    rlimit limited = old;
    limited.rlim_cur = rlim_t(before.size() + 4096);
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &limited) == 0);
    // The same size limit as in fullDiskKeepsPreviousContents, applied to a three-key batch.
    const bool written = WriteSettings("0",
        { { "PasswordInKeyring", "1" }, { "Password", "" }, { "Lines2Preview", QString(100000, u'7') } });
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &old) == 0);
    std::signal(SIGXFSZ, oldHandler);
    // A write cut short returns false and is not counted, and none of the batch's keys, not even
    // the small ones, becomes readable.
    QVERIFY(!written);
    QCOMPARE(readBytes(file()), before);
    QCOMPARE(SettingsFileWrites(), writes);
    verifyReads({ "0/Default=Work", "0/PasswordInKeyring=" });
}

// Keys a batch removes leave the file in the same write; the rest of the
// section, its comments and the other sections stay as they were.
void TestSettingsStore::batchRemovesKeys()
{
    // Section 2 has a key with the same name as one removed from section 1, which shows that
    // removal is limited to the named section.
    writeRaw("[1]\nOAuthProvider=google\n; mine\nOAuthClientId=id\nServerName=pop.a\n"
             "[2]\nOAuthProvider=other\n");
    const quint64 before = SettingsFileWrites();
    // The third argument lists keys to remove. OAuthScope is not in the file, and removing it
    // changes nothing.
    QVERIFY(WriteSettings("1", { { "SignIn", "auto" }, { "ServerName", "pop.b" } },
        { "OAuthProvider", "OAuthClientId", "OAuthScope" }));
    QCOMPARE(SettingsFileWrites(), before + 1);
    // Removed lines vanish, the comment stays, ServerName is replaced in place, and SignIn is
    // appended after the existing keys.
    QCOMPARE(readBytes(file()),
        QByteArray("[1]\n; mine\nServerName=pop.b\nSignIn=auto\n\n[2]\nOAuthProvider=other\n"));
    // A name that would not read back refuses the whole batch here too.
    QVERIFY(!WriteSettings("1", { { "Default", "Home" } }, { "bad=key" }));
    QCOMPARE(SettingsFileWrites(), before + 1);
}

// Runs the slots with a QCoreApplication and no GUI; the moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
