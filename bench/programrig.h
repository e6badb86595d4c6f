#pragma once

// What the benchmarks of the whole program share: starting and ending the
// built binary, its settings file, reading its CPU time and memory from
// outside, and a private desktop (X server, bus, notification service) for
// a program started hidden.

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QThread>

#include <memory>
#include <mutex>
#include <sys/types.h>
#include <vector>

class PrivateBus;
class QTemporaryDir;

namespace bench {

/// The password of every benchmark user, and the preview lines asked for.
inline const QString Password = QStringLiteral("bench-pass");
constexpr int Lines = 2;

// ---- processes ----

struct Child
{
    pid_t pid = 0;
    int out = -1; // the child's stdout, when captured
};

/// Starts `command` with this process's environment and `extraEnv` over it;
/// stdout is captured when `captureOut`, else (like stderr) written to
/// `logPath` when one is given. pid 0 when it could not start.
Child spawn(const QStringList &command, const QHash<QString, QString> &extraEnv, bool captureOut,
    const QString &logPath = QString());
/// Everything the child writes to its captured stdout, up to its end; the
/// pipe is closed afterwards.
QByteArray readToEnd(Child &child);
/// Waits up to `timeoutMs` for the child to end, then kills it; its status.
int reap(pid_t pid, int timeoutMs);
/// SIGTERM to the program (its exit steps run), bounded, then SIGKILL.
void endProgram(pid_t pid);

/// CPU seconds (utime + stime, in clock ticks) of process `pid` from
/// /proc/PID/stat; -1 when unread.
double statCpuSeconds(pid_t pid);
/// Peak resident set size of process `pid` in KiB (VmHWM); -1 when unread.
long peakRssOf(pid_t pid);
/// Resident set size of process `pid` now, in KiB (VmRSS); -1 when unread.
long rssOf(pid_t pid);
/// Starts the peak (VmHWM) of process `pid` afresh from its RSS now; false
/// when the kernel does not let this process do it.
bool resetPeakRss(pid_t pid);
/// The load average now, as /proc/loadavg gives its first three fields.
QByteArray loadAverage();

// ---- a private home ----

/// Makes the folders of a home at `path` (settings, runtime folder, seen
/// state, data, cache) and gives the environment that points a program there.
QHash<QString, QString> privateHome(const QString &path);
/// A home in a new temporary folder for this process and what it starts,
/// before anything else: nothing then reads or writes the settings of
/// whoever runs the benchmark. Null when no folder could be made.
std::unique_ptr<QTemporaryDir> usePrivateHome();

// ---- settings ----

struct Account
{
    QString server; // "127.0.0.1:port"
    QString user;
    bool ticked = true;
    /// An IMAP account ("Protocol" imap), watching with IDLE when `push`.
    bool imap = false;
    bool push = false;
};

/// The program's settings file, in this process's XDG_CONFIG_HOME, anew:
/// the accounts, "check on start", "always online" and `serverTimeout`
/// (left unset, the program's default, when negative).
void writeSettings(const std::vector<Account> &accounts, int serverTimeout);
/// The same in the settings of another home, whose config folder is
/// `configHome`.
void writeSettingsIn(const QString &configHome, const std::vector<Account> &accounts, int serverTimeout);

// ---- a private desktop ----

/// The desktop as far as the program reaches for it on its session bus: the
/// notification service (org.freedesktop.Notifications), which notes when
/// each Notify call arrives, and a notification area (a StatusNotifierWatcher
/// with a host), without which the program cannot start hidden and, shown,
/// announces nothing. It answers on a thread of its own, so the time noted
/// does not wait for the benchmark's own event loop. It never closes a
/// notification, as a user who does not look.
class DesktopStub final : public QDBusVirtualObject
{
public:
    struct Shown
    {
        double at;
        QString summary;
        QString body;
    };

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;
    QString introspect(const QString &path) const override;

    std::vector<Shown> shown() const;
    size_t shownCount() const;

private:
    mutable std::mutex m_mutex;
    std::vector<Shown> m_shown;
};

/// A private X server (Xvfb) for the program: the offscreen platform has no
/// notification area, and without one the program cannot start hidden.
struct PrivateDisplay
{
    pid_t pid = 0;
    QString display; // ":n"

    bool start(const QString &logPath);
    ~PrivateDisplay();
};

/// A private bus and X server with the desktop stub on them: everything a
/// program started with `--hidden` reaches for, never the desktop of whoever
/// runs the benchmark.
class PrivateDesktop
{
public:
    PrivateDesktop();
    ~PrivateDesktop();
    PrivateDesktop(const PrivateDesktop &) = delete;
    PrivateDesktop &operator=(const PrivateDesktop &) = delete;

    /// False, with the reason in `why`, when a part cannot start.
    bool start(const QString &logDir, QString *why);
    DesktopStub &stub() { return *m_stub; }
    /// The program's environment for this desktop (X11 platform, display,
    /// bus).
    QHash<QString, QString> environment() const;
    /// The bus's address, for listening to what the program says on it.
    QString busAddress() const;

private:
    std::unique_ptr<PrivateBus> m_bus;
    PrivateDisplay m_display;
    QThread m_stubThread;
    DesktopStub *m_stub = nullptr;
    bool m_served = false;
};

} // namespace bench
