/*
 * Gives a test program a private home. setUp() either adopts a home that a parent test process
 * exported through the environment, or makes a temporary folder, creates one subfolder per Folders
 * entry and points those variables and both D-Bus addresses into it. root() reports whichever home
 * is active, with the inherited one taking precedence. Both paths of setUp() end by running
 * problem(), so a home that points elsewhere stops the program with exit code 2.
 */
#include "privatehome.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace {

// A function-local static is built on first use, so it does not depend on the order of static
// initialisation across files. It stays null when the home is inherited.
std::unique_ptr<QTemporaryDir> &home()
{
    static std::unique_ptr<QTemporaryDir> dir;
    return dir;
}

// Set in the environment, so that a helper process a test starts from its
// own program shares the test's home (and its single-instance socket, its
// state) instead of making one of its own.
constexpr char InheritedVariable[] = "MAILVANE_TEST_PRIVATE_HOME";

QString &inherited()
{
    static QString path;
    return path;
}

// Each pair is an environment variable and the subfolder it is pointed at. setUp() and problem()
// both walk this table, so a new entry is created and checked alike.
const char *const Folders[][2] = {
    { "HOME", "home" },
    { "XDG_CONFIG_HOME", "config" },
    { "XDG_STATE_HOME", "state" },
    { "XDG_DATA_HOME", "data" },
    { "XDG_CACHE_HOME", "cache" },
    { "XDG_RUNTIME_DIR", "runtime" },
};

QString noBus()
{
    return PrivateHome::root() + QStringLiteral("/no-bus");
}

bool inside(const QString &path)
{
    const QString root = PrivateHome::root();
    // Appending '/' before the prefix test keeps root itself out, and stops a sibling such as
    // /tmp/abc-x from matching the root /tmp/abc. An unset variable gives an empty path, which
    // fails.
    return !root.isEmpty() && QDir::cleanPath(path).startsWith(root + u'/');
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "Cannot set up a private home for the test: %s\n", what);
    std::exit(2);
}

} // namespace

namespace PrivateHome {

bool setUp()
{
    // Repeat calls return at once, so several MAILVANE_PRIVATE_HOME() uses in one program share a
    // single home.
    if (home() || !inherited().isEmpty())
        return true;
    // A child process only verifies the parent's home. It creates nothing and leaves the inherited
    // variables as they are.
    if (const QString parent = qEnvironmentVariable(InheritedVariable); !parent.isEmpty()) {
        inherited() = QDir::cleanPath(parent);
        if (const QString why = problem(); !why.isEmpty())
            fail(qPrintable(why));
        return true;
    }
    home() = std::make_unique<QTemporaryDir>();
    if (!home()->isValid())
        fail("no temporary folder");
    for (const auto &folder : Folders) {
        const QString path = home()->filePath(QString::fromLatin1(folder[1]));
        if (!QDir().mkpath(path))
            fail(folder[1]);
        // This changes the process environment, so child processes started later inherit the same
        // paths.
        qputenv(folder[0], QFile::encodeName(path));
    }
    // Some services refuse a runtime folder others could read.
    if (::chmod(QFile::encodeName(home()->filePath(QStringLiteral("runtime"))).constData(), 0700) != 0)
        fail("runtime folder mode");
    qputenv(InheritedVariable, QFile::encodeName(home()->path()));
    const QByteArray address = "unix:path=" + QFile::encodeName(noBus());
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
    if (const QString why = problem(); !why.isEmpty())
        fail(qPrintable(why));
    return true;
}

QString root()
{
    if (!inherited().isEmpty())
        return inherited();
    return home() ? QDir::cleanPath(home()->path()) : QString();
}

QString problem(const QStringList &paths)
{
    if (root().isEmpty())
        return QStringLiteral("no private home set up");
    for (const auto &folder : Folders) {
        const QString value = qEnvironmentVariable(folder[0]);
        if (!inside(value))
            return QStringLiteral("%1 is %2").arg(QLatin1String(folder[0]), value);
    }
    QFileInfo runtime(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    // Any group or other permission bit fails the check. Only owner bits may be set, as the 0700
    // chmod in setUp() leaves them.
    if ((runtime.permissions()
            & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
                | QFile::ExeOther))
        != 0)
        return QStringLiteral("the runtime folder is not private");
    // A helper process takes the buses its test gave it, a private one perhaps.
    for (const char *bus : { "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS" }) {
        // In a child process the loop breaks on its first pass, so neither bus address is checked
        // there.
        if (!inherited().isEmpty())
            break;
        const QString value = qEnvironmentVariable(bus);
        if (value != QStringLiteral("unix:path=") + noBus())
            return QStringLiteral("%1 is %2").arg(QLatin1String(bus), value);
    }
    if (!inside(QDir::homePath()))
        return QStringLiteral("the home folder is ") + QDir::homePath();
    // Caller-supplied paths, such as files a test is about to write, must also lie under the root.
    // The first one outside it is reported.
    for (const QString &path : paths) {
        if (!inside(path))
            return QStringLiteral("%1 lies outside %2").arg(path, root());
    }
    return QString();
}

} // namespace PrivateHome
