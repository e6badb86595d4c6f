#include "dovecot.h"
#include "oneaccountsettings.h"
#include "privatehome.h"
#include "xvfbdisplay.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

// The window's layout in twips at 96 DPI: 15 twips are one pixel.
constexpr double TwipsPerPixel = 15.0;
int px(double twips)
{
    return qRound(twips / TwipsPerPixel);
}

const QString MailUser = QStringLiteral("demo");
const QString MailPassword = QStringLiteral("s3cret");

QByteArray sampleMessage(
    const QByteArray &from, const QByteArray &subject, const QByteArray &date, const QByteArray &body)
{
    return "From: " + from + "\r\nTo: demo@mailvane.example\r\nSubject: " + subject + "\r\nDate: " + date
        + "\r\nMessage-ID: <" + QByteArray::number(qHash(subject)) + "@mailvane.example>\r\n\r\n" + body
        + "\r\nA second line the preview may leave out.\r\n";
}

/// Where an X window is and whether it is mapped, as xwininfo tells it.
struct WindowInfo
{
    bool valid = false;
    QRect geometry; // absolute
    bool viewable = false;
    quint64 parent = 0;
    quint64 root = 0;
};

} // namespace

/// The built program on a real X server (Xvfb) with a notification-area
/// host, checking a Dovecot mailbox: driven only through the pointer and the
/// keyboard as a user would, and photographed at each step.
///
/// The steps build on one another, so the slots run as one story.
class TestRealDisplay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void startsWithItsWindow();
    void checkAtStartUpFillsTheBadge();
    void trayIconAppears();
    void leftClickOnTheIconTogglesTheWindow();
    void doubleClickOnTheIconEndsAsItWas();
    void secondStartShowsTheFirstWindow();
    void rightClickOnTheIconShowsTheMenu();
    void viewMailsOpensTheList();
    void doubleClickOpensAMessage();
    void escapeStepsBackAndExits();

private:
    bool startTrayHost(QString *why);
    void stopProcess(QProcess &process);

    /// Runs an X tool on the test display and returns its output; keeps this
    /// event loop (and so the recording proxy) running meanwhile.
    QByteArray x11(const QString &tool, const QStringList &arguments, int *exitCode = nullptr);
    WindowInfo windowInfo(quint64 id);
    QList<quint64> windowsOf(const QStringList &searchArguments);
    quint64 mainWindow();
    quint64 trayIconWindow();
    /// A shown top-level window of the program other than the main window,
    /// as a pop-up menu is.
    quint64 popupWindow();
    QRect mainGeometry();
    bool mainViewable();
    void click(const QPoint &at, int count = 1);
    void clickTrayIcon(int count = 1);
    void pressKey(const QString &key);
    /// Saves a picture of the whole screen once two pictures in a row agree,
    /// so it shows the program after it has painted.
    void screenshot(const QString &name);
    QString programOutput();

    QTemporaryDir m_dir;
    XvfbDisplay m_xvfb;
    QProcess m_trayHost;
    QProcess m_program;
    QByteArray m_programOutput;
    std::unique_ptr<DovecotServer> m_dovecot;
    // The menu bar above the client area at 96 DPI with the default font; the
    // click targets below are 32 pixels tall, so a few pixels off still hit.
    int m_menuBarHeight = 19;
    int m_shot = 0;
};

void TestRealDisplay::initTestCase()
{
    QVERIFY(m_dir.isValid());
    for (const auto &[tool, package] : { std::pair { "xdotool", "xdotool" },
             std::pair { "xwininfo", "x11-utils" }, std::pair { "import", "imagemagick" } }) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is missing (Debian package %2)")
                                 .arg(QString::fromLatin1(tool), QString::fromLatin1(package))));
    }
    QString why;
    if (!m_xvfb.start(&why, { QStringLiteral("-dpi"), QStringLiteral("96") }))
        QSKIP(qPrintable(QStringLiteral("Xvfb cannot start: ") + why));
    if (!startTrayHost(&why))
        QSKIP(qPrintable(QStringLiteral("no notification-area host runs under Xvfb: ") + why));

    m_dovecot = std::make_unique<DovecotServer>();
    if (!m_dovecot->start()) {
        if (m_dovecot->isUnavailable())
            QSKIP(qPrintable(QStringLiteral("Dovecot is not available: ") + m_dovecot->errorString()));
        QFAIL(qPrintable(m_dovecot->errorString()));
    }
    QVERIFY(m_dovecot->addUser(MailUser, MailPassword));
    const QList<QByteArray> messages {
        sampleMessage("Mailvane <hello@mailvane.example>", "Welcome to Mailvane",
            "Tue, 15 Oct 2002 10:20:30 +0700", "This mailbox lives on a private Dovecot server."),
        sampleMessage("Shop <orders@shop.example>", "Your order has shipped",
            "Sat, 01 Feb 2003 08:00:00 -0500", "Your parcel is on its way."),
        sampleMessage("Ann Example <ann@example.org>",
            "Minutes of the planning meeting held last Thursday afternoon", "Mon, 30 Dec 2004 01:00:00 +0000",
            "Attached are the minutes."),
        sampleMessage("Bob Example <bob@example.net>", "Lunch?", "Fri, 11 Dec 2026 12:15:00 +0100",
            "Noon at the usual place?"),
    };
    for (const QByteArray &message : messages)
        QVERIFY(m_dovecot->addMessage(MailUser, message));

    // The account signs in with the password itself, so that its USER line
    // marks each check.
    QCOMPARE(writeOneAccountSettings(m_dir.filePath(QStringLiteral("config")), *m_dovecot, MailUser,
                 MailPassword, { { QStringLiteral("Lines2Preview"), QStringLiteral("2") } }),
        QString());
    QDir().mkpath(QStringLiteral(MAILVANE_SCREENSHOT_DIR));
    for (const QString &old :
        QDir(QStringLiteral(MAILVANE_SCREENSHOT_DIR)).entryList({ QStringLiteral("*.png") }))
        QFile::remove(QStringLiteral(MAILVANE_SCREENSHOT_DIR "/") + old);
}

void TestRealDisplay::cleanupTestCase()
{
    // Everything this test started ends here, whatever failed before.
    stopProcess(m_program);
    stopProcess(m_trayHost);
    m_xvfb.stop();
    if (m_dovecot)
        m_dovecot->stop();
}

void TestRealDisplay::stopProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

bool TestRealDisplay::startTrayHost(QString *why)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    m_trayHost.setProcessEnvironment(environment);
    m_trayHost.setProcessChannelMode(QProcess::MergedChannels);

    // Debian's trayer first, then stalonetray; both are XEmbed hosts.
    struct Host
    {
        QString program;
        QStringList arguments;
        QString windowClass;
    };
    const QList<Host> hosts {
        { QStringLiteral("trayer"),
            { QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"),
                QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                QStringLiteral("--height"), QStringLiteral("28"), QStringLiteral("--transparent"),
                QStringLiteral("false"), QStringLiteral("--tint"), QStringLiteral("0xc0c8d0"),
                QStringLiteral("--SetDockType"), QStringLiteral("true") },
            QStringLiteral("trayer") },
        { QStringLiteral("stalonetray"),
            { QStringLiteral("--geometry"), QStringLiteral("4x1-0-0"), QStringLiteral("--icon-size"),
                QStringLiteral("24"), QStringLiteral("--background"), QStringLiteral("#c0c8d0") },
            QStringLiteral("stalonetray") },
    };
    QStringList tried;
    for (const Host &host : hosts) {
        const QString path = QStandardPaths::findExecutable(host.program);
        if (path.isEmpty()) {
            tried << host.program + QStringLiteral(" is not installed");
            continue;
        }
        m_trayHost.start(path, host.arguments);
        if (!m_trayHost.waitForStarted(10000)) {
            tried << host.program + QStringLiteral(": ") + m_trayHost.errorString();
            continue;
        }
        const QStringList search { QStringLiteral("search"), QStringLiteral("--class"), host.windowClass };
        if (QTest::qWaitFor(
                [&] { return !windowsOf(search).isEmpty() || m_trayHost.state() == QProcess::NotRunning; },
                15000)
            && m_trayHost.state() == QProcess::Running)
            return true;
        tried << host.program + QStringLiteral(": ")
                + QString::fromLocal8Bit(m_trayHost.readAll()).right(500);
        stopProcess(m_trayHost);
    }
    *why = tried.join(QStringLiteral("; "));
    return false;
}

QByteArray TestRealDisplay::x11(const QString &tool, const QStringList &arguments, int *exitCode)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
    process.setProcessEnvironment(environment);
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(tool, arguments);
    if (!finished.wait(20000)) {
        process.kill();
        process.waitForFinished();
    }
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}

QList<quint64> TestRealDisplay::windowsOf(const QStringList &searchArguments)
{
    QList<quint64> ids;
    for (const QByteArray &line : x11(QStringLiteral("xdotool"), searchArguments).split('\n')) {
        bool ok = false;
        const quint64 id = line.trimmed().toULongLong(&ok);
        if (ok)
            ids << id;
    }
    return ids;
}

WindowInfo TestRealDisplay::windowInfo(quint64 id)
{
    WindowInfo info;
    const QString hexId = QStringLiteral("0x%1").arg(id, 0, 16);
    int exitCode = 0;
    const QByteArray text = x11(QStringLiteral("xwininfo"), { QStringLiteral("-id"), hexId }, &exitCode);
    const QByteArray tree
        = x11(QStringLiteral("xwininfo"), { QStringLiteral("-children"), QStringLiteral("-id"), hexId });
    if (exitCode != 0)
        return info;
    auto number = [](const QByteArray &all, const QByteArray &label) {
        const int at = all.indexOf(label);
        if (at < 0)
            return qint64(-1);
        const QByteArray rest = all.mid(at + label.size()).trimmed();
        const QByteArray word = rest.split(' ').value(0).split('\n').value(0);
        bool ok = false;
        const qint64 value = word.startsWith("0x") ? word.mid(2).toLongLong(&ok, 16) : word.toLongLong(&ok);
        return ok ? value : qint64(-1);
    };
    const qint64 x = number(text, "Absolute upper-left X:");
    const qint64 y = number(text, "Absolute upper-left Y:");
    const qint64 width = number(text, "Width:");
    const qint64 height = number(text, "Height:");
    if (x < -10000 || y < -10000 || width < 0 || height < 0)
        return info;
    info.valid = true;
    info.geometry = QRect(int(x), int(y), int(width), int(height));
    info.viewable = text.contains("Map State: IsViewable");
    info.root = quint64(number(tree, "Root window id:"));
    info.parent = quint64(number(tree, "Parent window id:"));
    return info;
}

quint64 TestRealDisplay::mainWindow()
{
    if (m_program.state() != QProcess::Running)
        return 0;
    // Without a window manager the main window is a child of the root; its
    // title is the program's name. The largest such window is the main one.
    quint64 best = 0;
    int bestArea = 0;
    for (quint64 id :
        windowsOf({ QStringLiteral("search"), QStringLiteral("--pid"), QString::number(m_program.processId()),
            QStringLiteral("--name"), QStringLiteral("^Mailvane$") })) {
        const WindowInfo info = windowInfo(id);
        const int area = info.geometry.width() * info.geometry.height();
        if (info.valid && info.parent == info.root && area > bestArea) {
            best = id;
            bestArea = area;
        }
    }
    return best;
}

quint64 TestRealDisplay::trayIconWindow()
{
    if (m_program.state() != QProcess::Running)
        return 0;
    // The icon is the one window of the program that another program (the
    // notification area) has taken in as its child.
    for (quint64 id : windowsOf(
             { QStringLiteral("search"), QStringLiteral("--pid"), QString::number(m_program.processId()) })) {
        const WindowInfo info = windowInfo(id);
        if (info.valid && info.parent != info.root && info.parent != 0)
            return id;
    }
    return 0;
}

quint64 TestRealDisplay::popupWindow()
{
    if (m_program.state() != QProcess::Running)
        return 0;
    const quint64 main = mainWindow();
    for (quint64 id : windowsOf({ QStringLiteral("search"), QStringLiteral("--onlyvisible"),
             QStringLiteral("--pid"), QString::number(m_program.processId()) })) {
        const WindowInfo info = windowInfo(id);
        if (id != main && info.valid && info.viewable && info.parent == info.root
            && info.geometry.width() > 40 && info.geometry.height() > 40)
            return id;
    }
    return 0;
}

QRect TestRealDisplay::mainGeometry()
{
    const quint64 id = mainWindow();
    return id ? windowInfo(id).geometry : QRect();
}

bool TestRealDisplay::mainViewable()
{
    const quint64 id = mainWindow();
    return id && windowInfo(id).viewable;
}

void TestRealDisplay::click(const QPoint &at, int count)
{
    // No --sync: it waits for a motion, which never comes when the pointer is
    // already there. The server handles the move before the click anyway.
    QStringList arguments { QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
        QStringLiteral("click") };
    if (count > 1)
        arguments << QStringLiteral("--repeat") << QString::number(count) << QStringLiteral("--delay")
                  << QStringLiteral("120");
    arguments << QStringLiteral("1");
    int exitCode = -1;
    x11(QStringLiteral("xdotool"), arguments, &exitCode);
    QCOMPARE(exitCode, 0);
}

void TestRealDisplay::clickTrayIcon(int count)
{
    const quint64 icon = trayIconWindow();
    QVERIFY2(icon, "the tray icon is gone");
    const WindowInfo info = windowInfo(icon);
    QVERIFY(info.viewable);
    click(info.geometry.center(), count);
}

void TestRealDisplay::pressKey(const QString &key)
{
    const quint64 id = mainWindow();
    QVERIFY(id);
    int exitCode = -1;
    x11(QStringLiteral("xdotool"),
        { QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(id) }, &exitCode);
    QCOMPARE(exitCode, 0);
    x11(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("--clearmodifiers"), key },
        &exitCode);
    QCOMPARE(exitCode, 0);
}

void TestRealDisplay::screenshot(const QString &name)
{
    QImage previous;
    QImage current;
    const bool settled = QTest::qWaitFor(
        [&] {
            previous = current;
            current = QImage::fromData(
                x11(QStringLiteral("import"),
                    { QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("png:-") }),
                "PNG");
            return !current.isNull() && current == previous;
        },
        15000);
    QVERIFY2(!current.isNull(), "import gave no picture");
    const QString file = QStringLiteral(MAILVANE_SCREENSHOT_DIR "/%1-%2.png")
                             .arg(++m_shot, 2, 10, QLatin1Char('0'))
                             .arg(name);
    QVERIFY2(current.save(file), qPrintable(file));
    if (!settled)
        qWarning("%s: the screen kept changing", qPrintable(file));
}

QString TestRealDisplay::programOutput()
{
    m_programOutput += m_program.readAll();
    return QString::fromLocal8Bit(m_programOutput).right(3000);
}

void TestRealDisplay::startsWithItsWindow()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Twips become pixels at 96 DPI, as the click positions below assume.
    environment.insert(QStringLiteral("QT_FONT_DPI"), QStringLiteral("96"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    const QString runtime = m_dir.filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    const QString home = m_dir.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home));
    environment.insert(QStringLiteral("HOME"), home);
    // No session bus: the icon goes to the XEmbed notification area.
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    m_program.setProcessEnvironment(environment);
    m_program.setProcessChannelMode(QProcess::MergedChannels);
    m_program.start(QStringLiteral(MAILVANE_BINARY), {});
    QVERIFY2(m_program.waitForStarted(10000), qPrintable(m_program.errorString()));

    QTRY_VERIFY2_WITH_TIMEOUT(mainViewable(), qPrintable(programOutput()), 30000);
    const QRect window = mainGeometry();
    // Compact layout: 7700 twips wide, placed 200 twips below the top.
    QVERIFY2(qAbs(window.width() - px(7612)) <= px(200),
        qPrintable(QStringLiteral("width %1").arg(window.width())));
    screenshot(QStringLiteral("start"));
}

void TestRealDisplay::checkAtStartUpFillsTheBadge()
{
    QVERIFY(m_program.state() == QProcess::Running);
    QTRY_VERIFY2_WITH_TIMEOUT(m_dovecot->clientLines().contains(QStringLiteral("QUIT")),
        qPrintable(m_dovecot->clientLines().join(u'|') + QLatin1Char('\n') + programOutput()), 30000);
    const QStringList lines = m_dovecot->clientLines();
    QCOMPARE(lines.value(0), QStringLiteral("CAPA"));
    QCOMPARE(lines.value(1), QStringLiteral("USER ") + MailUser);
    QVERIFY(lines.contains(QStringLiteral("STAT")));
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^TOP \\d+ 2$"))).size(), 4);
    screenshot(QStringLiteral("after-check"));
}

void TestRealDisplay::trayIconAppears()
{
    QTRY_VERIFY2_WITH_TIMEOUT(trayIconWindow() != 0, qPrintable(programOutput()), 20000);
    const WindowInfo icon = windowInfo(trayIconWindow());
    QVERIFY(icon.viewable);
    QVERIFY2(icon.geometry.width() >= 16 && icon.geometry.height() >= 16,
        qPrintable(QStringLiteral("%1x%2").arg(icon.geometry.width()).arg(icon.geometry.height())));
    screenshot(QStringLiteral("tray-icon"));
}

void TestRealDisplay::leftClickOnTheIconTogglesTheWindow()
{
    // A host runs (checked at the start), so a missing icon is a fault.
    QVERIFY2(trayIconWindow(), "the program shows no tray icon");
    QVERIFY(mainViewable());
    clickTrayIcon();
    QTRY_VERIFY_WITH_TIMEOUT(!mainViewable(), 10000);
    QVERIFY2(mainWindow(), "hiding must not end the program");
    screenshot(QStringLiteral("hidden"));
    clickTrayIcon();
    QTRY_VERIFY_WITH_TIMEOUT(mainViewable(), 10000);
    screenshot(QStringLiteral("shown-again"));
}

void TestRealDisplay::doubleClickOnTheIconEndsAsItWas()
{
    // A host runs (checked at the start), so a missing icon is a fault.
    QVERIFY2(trayIconWindow(), "the program shows no tray icon");
    QVERIFY(mainViewable());
    clickTrayIcon(2);
    // Clicks are handled in order: once the single click after the double
    // click has hidden the window, the double click has been handled too,
    // and it must have left the window shown.
    clickTrayIcon();
    QTRY_VERIFY_WITH_TIMEOUT(!mainViewable(), 10000);
    clickTrayIcon();
    QTRY_VERIFY_WITH_TIMEOUT(mainViewable(), 10000);
}

void TestRealDisplay::secondStartShowsTheFirstWindow()
{
    // A host runs (checked at the start), so a missing icon is a fault.
    QVERIFY2(trayIconWindow(), "the program shows no tray icon");
    clickTrayIcon();
    QTRY_VERIFY_WITH_TIMEOUT(!mainViewable(), 10000);

    QProcess second;
    second.setProcessEnvironment(m_program.processEnvironment());
    second.setProcessChannelMode(QProcess::MergedChannels);
    QSignalSpy finished(&second, &QProcess::finished);
    second.start(QStringLiteral(MAILVANE_BINARY), {});
    QVERIFY2(finished.wait(20000), "the second start keeps running");
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(mainViewable(), 10000);
    // Only the first one checked mail.
    QCOMPARE(m_dovecot->clientLines().count(QStringLiteral("USER ") + MailUser), 1);
    QCOMPARE(m_program.state(), QProcess::Running);
}

void TestRealDisplay::rightClickOnTheIconShowsTheMenu()
{
    // A host runs (checked at the start), so a missing icon is a fault.
    QVERIFY2(trayIconWindow(), "the program shows no tray icon");
    QCOMPARE(popupWindow(), quint64(0));
    const QRect icon = windowInfo(trayIconWindow()).geometry;
    int exitCode = -1;
    x11(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QString::number(icon.center().x()), QString::number(icon.center().y()),
            QStringLiteral("click"), QStringLiteral("3") },
        &exitCode);
    QCOMPARE(exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(popupWindow() != 0, 10000);
    // Five entries and two separators: far taller than one row.
    const QRect menu = windowInfo(popupWindow()).geometry;
    QVERIFY2(
        menu.height() > 60, qPrintable(QStringLiteral("menu %1x%2").arg(menu.width()).arg(menu.height())));
    screenshot(QStringLiteral("tray-menu"));
    // The menu holds the keyboard; Escape closes it without a choice.
    x11(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("Escape") }, &exitCode);
    QCOMPARE(exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(popupWindow(), quint64(0), 10000);
    QVERIFY(mainViewable());
    QCOMPARE(m_program.state(), QProcess::Running);
}

void TestRealDisplay::viewMailsOpensTheList()
{
    const QRect window = mainGeometry();
    QVERIFY(window.isValid());
    // The View Mails button in the client area below the menu bar.
    const QPoint viewMails
        = window.topLeft() + QPoint(px(4774) + px(1793) / 2, m_menuBarHeight + px(4686) + px(484) / 2);
    click(viewMails);
    // The list takes nearly the whole screen width (screen width - 150 twips).
    QTRY_VERIFY2_WITH_TIMEOUT(mainGeometry().width() >= 1024 - px(150) - 2,
        qPrintable(QStringLiteral("width %1 after a click at %2,%3")
                       .arg(mainGeometry().width())
                       .arg(viewMails.x())
                       .arg(viewMails.y())),
        10000);
    screenshot(QStringLiteral("mail-list"));
}

void TestRealDisplay::doubleClickOpensAMessage()
{
    const QRect window = mainGeometry();
    QVERIFY(window.width() > 900);
    // Rows from the list's top: header, blank, account name, then the four
    // messages. 75 pixels down lands on a message row for any row height
    // from 13 to 20 pixels.
    const QPoint message = window.topLeft() + QPoint(px(77) + 120, m_menuBarHeight + px(242) + 75);
    click(message, 2);
    screenshot(QStringLiteral("message"));

    // Escape closes the message first and leaves the list; had no message
    // opened, it would have closed the list instead. Hiding through the icon
    // afterwards proves the key was handled before the width is read.
    pressKey(QStringLiteral("Escape"));
    if (trayIconWindow()) {
        clickTrayIcon();
        QTRY_VERIFY_WITH_TIMEOUT(!mainViewable(), 10000);
        QVERIFY2(mainGeometry().width() > 900, "Escape closed the list: no message had opened");
        clickTrayIcon();
        QTRY_VERIFY_WITH_TIMEOUT(mainViewable(), 10000);
    }
    QVERIFY2(mainGeometry().width() > 900, "Escape closed the list: no message had opened");
    screenshot(QStringLiteral("back-to-list"));
}

void TestRealDisplay::escapeStepsBackAndExits()
{
    QVERIFY(mainViewable());
    pressKey(QStringLiteral("Escape"));
    QTRY_VERIFY_WITH_TIMEOUT(mainGeometry().width() < 600, 10000);
    QCOMPARE(m_program.state(), QProcess::Running);
    screenshot(QStringLiteral("compact-again"));

    // With "ExitConfirm" 0 the next Escape ends the program at once.
    pressKey(QStringLiteral("Escape"));
    QTRY_COMPARE_WITH_TIMEOUT(m_program.state(), QProcess::NotRunning, 15000);
    QCOMPARE(m_program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_program.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestRealDisplay)
#include "tst_realdisplay.moc"
