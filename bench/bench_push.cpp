// Push as a user lives with it: the built `mailvane` binary started hidden on
// a private desktop (X server, bus, a notification service that notes each
// Notify call), one IMAP account with "Push" 1 on a private Dovecot, reached
// through an OutageRelay that can make the network go silent. Everything
// runs on loopback; every loop is bounded in count and time.
//   [16] a 2-minute silent outage, a message delivered 5 s into it: the time
//        to its notification, with the program's own bounds; rounds side by
//        side, each on its own Dovecot, relay and program
//   [17] the same with a short silence bound (MAILVANE_BENCH_PUSH_SILENCE_MS):
//        the time from the link's return to the notification
//   [18] a flood: 500 messages delivered in 2 s; the notifications, and the
//        program's CPU time and peak memory meanwhile (beside the program as
//        it was before, with --old-binary)
//   [19] a long run (--soak-minutes, 30): a delivery every 10 s, a Dovecot
//        restart every 3 minutes, a 2-minute silent outage every 10: what
//        was delivered against what was announced, and the memory over time
#include "benchutil.h"
#include "dovecot.h"
#include "outagerelay.h"
#include "programrig.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using bench::Account;
using bench::DesktopStub;
using bench::Password;

namespace {

// Dovecot's own sign of life in IDLE ("* OK Still here"), its
// imap_idle_notify_interval.
constexpr double KeepAliveSeconds = 120;
// ImapSession::SilenceSeconds: silence before the link must prove itself.
constexpr double SilenceSeconds = 240;
constexpr double OutageSeconds = 120;
constexpr double MailIntoOutage = 5;

QString g_home;

const char *verdict(bool met)
{
    return met ? "met" : "MISSED";
}

/// Messages are told apart by the number in their subject.
QString subjectOf(int number)
{
    return QStringLiteral("Benchmark message number %1").arg(number);
}

/// When the first notification naming message `number` arrived; -1 if none.
double notifiedAt(const std::vector<DesktopStub::Shown> &shown, int number)
{
    const QString subject = subjectOf(number);
    for (const DesktopStub::Shown &note : shown) {
        for (const QStringView line : QStringView(note.body).split(u'\n')) {
            if (line.endsWith(subject))
                return note.at;
        }
    }
    return -1;
}

/// The count a notification's summary names ("3 new messages").
int countNamed(const QString &summary)
{
    return summary.section(u' ', 0, 0).toInt();
}

/// One program watching one account, through its own relay, on its own
/// Dovecot.
struct Watched
{
    QString name;
    DovecotServer server;
    std::unique_ptr<bench::OutageRelay> relay;
    QHash<QString, QString> env;
    QString log;
    pid_t pid = 0;

    bool setUp(const QString &user, const QHash<QString, QString> &desktopEnv,
        const QHash<QString, QString> &extraEnv = {})
    {
        name = user;
        server.setProtocol(DovecotServer::Protocol::Imap);
        if (!server.start() || !server.addUser(name, Password)) {
            std::fprintf(stderr, "bench_push: Dovecot for %s: %s\n", qPrintable(name),
                qPrintable(server.errorString()));
            return false;
        }
        relay = std::make_unique<bench::OutageRelay>(server.port());
        if (relay->begin() == 0)
            return false;
        // A home of its own: settings, runtime folder (and so its
        // single-instance socket), seen state.
        env = bench::privateHome(g_home + u'/' + name);
        env.insert(desktopEnv);
        env.insert(extraEnv);
        log = env.value(QStringLiteral("HOME")) + QStringLiteral("/mailvane.log");
        Account account { QStringLiteral("127.0.0.1:%1").arg(relay->port()), name };
        account.imap = true;
        account.push = true;
        // No ServerTimeout: the program's default.
        bench::writeSettingsIn(env.value(QStringLiteral("XDG_CONFIG_HOME")), { account }, -1);
        return true;
    }

    bool start(const QString &binary)
    {
        pid = bench::spawn({ binary, QStringLiteral("--hidden") }, env, false, log).pid;
        return pid != 0;
    }

    bool idling() const { return relay->idlingLink() >= 0; }

    void end()
    {
        if (pid != 0)
            bench::endProgram(pid);
        pid = 0;
    }

    ~Watched() { end(); }
};

/// Starts every program and waits (bounded) until all idle, and a moment
/// more for the first check's last steps.
bool startAll(std::vector<std::unique_ptr<Watched>> &all, const QString &binary)
{
    for (auto &w : all) {
        if (!w->start(binary)) {
            std::fprintf(stderr, "bench_push: cannot start %s\n", qPrintable(binary));
            return false;
        }
    }
    const bool idling = bench::waitFor(
        [&] { return std::all_of(all.begin(), all.end(), [](const auto &w) { return w->idling(); }); },
        180000, 100);
    if (!idling) {
        for (const auto &w : all) {
            if (!w->idling())
                std::fprintf(
                    stderr, "bench_push: %s never idled; see %s\n", qPrintable(w->name), qPrintable(w->log));
        }
        return false;
    }
    const double settle = bench::wallSeconds() + 2;
    bench::waitFor([&] { return bench::wallSeconds() >= settle; }, 5000, 100);
    return true;
}

// ---- [16], [17] silent outage ----

struct OutageRound
{
    int number = 0;
    double phase = 0;
    double began = -1;
    double delivered = -1;
    double returned = -1;
    double notified = -1;
    /// The first connection through the relay after the link returned.
    double reconnected = -1;
    int connectionsAfter = 0;
    bool gaveUp = false;
};

/// `rounds` programs side by side, each meeting a silent outage
/// `phase` seconds after the last bytes its server sent: the phases spread
/// over the time between the server's signs of life (or between the
/// program's own proofs, when its silence bound is shorter). Silence bound
/// `silenceMs`, 0 for the program's own.
bool outageRun(bench::PrivateDesktop &desktop, const QString &binary, int rounds, int silenceMs)
{
    const bool shortBound = silenceMs > 0;
    const char *tag = shortBound ? "[17]" : "[16]";
    QHash<QString, QString> extra;
    if (shortBound)
        extra.insert(QStringLiteral("MAILVANE_BENCH_PUSH_SILENCE_MS"), QString::number(silenceMs));
    std::vector<std::unique_ptr<Watched>> all;
    std::vector<OutageRound> figures(static_cast<size_t>(rounds));
    const double cycle = shortBound ? std::min(silenceMs / 1000.0, KeepAliveSeconds) : KeepAliveSeconds;
    for (int r = 0; r < rounds; ++r) {
        auto w = std::make_unique<Watched>();
        if (!w->setUp(QStringLiteral("%1%2").arg(shortBound ? "short" : "outage").arg(r),
                desktop.environment(), extra))
            return false;
        all.push_back(std::move(w));
        figures[size_t(r)].number = (shortBound ? 170000 : 160000) + r;
        figures[size_t(r)].phase = (r + 0.5) * cycle / rounds;
    }
    if (!startAll(all, binary))
        return false;
    // Each round gives up this long after its outage began; the program
    // before the liveness work needed 594 s.
    constexpr double GiveUpSeconds = 720;
    const double readyAt = bench::wallSeconds();
    auto step = [&] {
        const double now = bench::wallSeconds();
        const auto shown = desktop.stub().shown();
        bool allDone = true;
        for (int r = 0; r < rounds; ++r) {
            Watched &w = *all[size_t(r)];
            OutageRound &f = figures[size_t(r)];
            if (f.began < 0) {
                const int at = w.relay->idlingLink();
                if (at >= 0 && now - w.relay->links()[size_t(at)].lastFromServer >= f.phase) {
                    w.relay->beginOutage();
                    f.began = now;
                } else if (now - readyAt > 2 * KeepAliveSeconds) {
                    f.gaveUp = true;
                }
                allDone = allDone && f.gaveUp;
                continue;
            }
            if (f.delivered < 0 && now >= f.began + MailIntoOutage) {
                if (!w.server.addMessage(w.name, bench::sampleMessage(f.number)))
                    f.gaveUp = true;
                f.delivered = bench::wallSeconds();
            }
            if (f.returned < 0 && now >= f.began + OutageSeconds) {
                w.relay->endOutage();
                f.returned = bench::wallSeconds();
            }
            if (f.notified < 0 && f.delivered >= 0)
                f.notified = notifiedAt(shown, f.number);
            if (f.notified < 0 && now > f.began + GiveUpSeconds)
                f.gaveUp = true;
            allDone = allDone && f.returned >= 0 && (f.notified >= 0 || f.gaveUp);
        }
        return allDone;
    };
    bench::waitFor(step, int((2 * KeepAliveSeconds + GiveUpSeconds + 60) * 1000), 50);
    for (int r = 0; r < rounds; ++r) {
        OutageRound &f = figures[size_t(r)];
        for (const auto &link : all[size_t(r)]->relay->links()) {
            if (f.returned >= 0 && link.accepted >= f.returned) {
                ++f.connectionsAfter;
                if (f.reconnected < 0)
                    f.reconnected = link.accepted;
            }
        }
        all[size_t(r)]->end();
    }

    std::vector<double> fromMail, fromReturn;
    if (shortBound)
        std::printf("%s silent outage of %.0f s (no bytes either way, no RST; new connections unanswered), a"
                    " message delivered %.0f s into it; silence bound %d ms (MAILVANE_BENCH_PUSH_SILENCE_MS),"
                    " reply timeout the default; %d rounds side by side:\n",
            tag, OutageSeconds, MailIntoOutage, silenceMs, rounds);
    else
        std::printf("%s silent outage of %.0f s (no bytes either way, no RST; new connections unanswered), a"
                    " message delivered %.0f s into it; the program's own bounds; %d rounds side by side:\n",
            tag, OutageSeconds, MailIntoOutage, rounds);
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        const OutageRound &f = figures[size_t(r)];
        if (f.notified < 0) {
            ok = false;
            std::printf("    round %d: outage %.1f s after the server's last bytes: %s\n", r + 1, f.phase,
                f.began < 0 ? "never began" : "the message was not announced");
            continue;
        }
        fromMail.push_back(f.notified - f.delivered);
        fromReturn.push_back(f.notified - f.returned);
        std::printf(
            "    round %d: outage %5.1f s after the server's last bytes; notification %6.1f s after the"
            " mail, %6.1f s after the link returned; first connection after it %+.1f s, connections"
            " after it %d\n",
            r + 1, f.phase, f.notified - f.delivered, f.notified - f.returned,
            f.reconnected >= 0 ? f.reconnected - f.returned : -1.0, f.connectionsAfter);
    }
    if (fromMail.empty())
        return false;
    const double mail = bench::median(fromMail), back = bench::median(fromReturn);
    if (shortBound)
        std::printf(
            "    median of %zu: %.1f s after the link returned (target <= 10 s: %s); %.1f s after the mail\n",
            fromReturn.size(), back, verdict(ok && back <= 10), mail);
    else
        std::printf("    median of %zu: %.1f s after the mail (target <= 240 s: %s); %.1f s after the link"
                    " returned; longest %.1f s after the mail\n",
            fromMail.size(), mail, verdict(ok && mail <= 240), back,
            *std::max_element(fromMail.begin(), fromMail.end()));
    std::fflush(stdout);
    return ok;
}

// ---- [18] flood, [19] soak: one program, NewMail counted too ----

/// Counts the program's NewMail signals (one per message announced). It
/// takes them on a thread of its own, so the time noted does not wait for
/// the benchmark's event loop (a Dovecot restart holds that for a moment).
class NewMailListener : public QObject
{
    Q_OBJECT
public:
    struct Heard
    {
        double at;
        QString subject;
    };

    bool listen(const QString &address)
    {
        m_bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address, QStringLiteral("mailvane-bench-listener")));
        moveToThread(&m_thread);
        m_thread.start();
        return m_bus->isConnected()
            && m_bus->connect(QString(), QStringLiteral("/org/mailvane/Mailvane"),
                QStringLiteral("org.mailvane.Mailvane"), QStringLiteral("NewMail"), this,
                SLOT(newMail(uint, QString, QString)));
    }
    ~NewMailListener() override
    {
        m_thread.quit();
        m_thread.wait(10000);
        m_bus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("mailvane-bench-listener"));
    }
    std::vector<Heard> heard() const
    {
        std::lock_guard lock(m_mutex);
        return m_heard;
    }
    size_t heardCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_heard.size();
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_heard.clear();
    }

public slots:
    void newMail(uint, const QString &, const QString &subject)
    {
        const double now = bench::wallSeconds();
        std::lock_guard lock(m_mutex);
        m_heard.push_back({ now, subject });
    }

private:
    QThread m_thread;
    std::unique_ptr<QDBusConnection> m_bus;
    mutable std::mutex m_mutex;
    std::vector<Heard> m_heard;
};

struct FloodRun
{
    int notifications = 0;
    QString lastSummary;
    int newMails = 0;
    /// From the first delivery to the first and the last notification.
    double first = -1;
    double last = -1;
    double cpu = -1;
    long peakKiB = -1;
    long rssBefore = -1;
    long rssAfter = -1;
    /// IDLEs the program began meanwhile: each a look at the mailbox.
    int idles = 0;
    bool ok = false;
};

FloodRun floodRun(bench::PrivateDesktop &desktop, NewMailListener &listener, const QString &binary,
    const QString &name, int messages, double seconds, int firstNumber)
{
    FloodRun run;
    std::vector<std::unique_ptr<Watched>> one;
    one.push_back(std::make_unique<Watched>());
    Watched &w = *one.front();
    if (!w.setUp(name, desktop.environment()) || !startAll(one, binary))
        return run;
    const size_t shownBefore = desktop.stub().shownCount();
    auto idles = [&] {
        int n = 0;
        for (const auto &link : w.relay->links())
            n += link.idles;
        return n;
    };
    const int idlesBefore = idles();
    listener.clear();
    const bool peakReset = bench::resetPeakRss(w.pid);
    run.rssBefore = bench::rssOf(w.pid);
    const double cpuBefore = bench::processCpuSeconds(w.pid);
    // Paced evenly over `seconds`, each written in tmp/ and renamed into
    // new/ as an MDA does.
    const double start = bench::wallSeconds();
    for (int i = 0; i < messages; ++i) {
        const double due = start + i * seconds / messages;
        const double wait = due - bench::wallSeconds();
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        if (!w.server.addMessage(name, bench::sampleMessage(firstNumber + i)))
            return run;
    }
    // Done once every message is announced on the bus, the program idles
    // again and neither a notification nor a NewMail has come for 3 s.
    auto lastHeard = [&] {
        const auto shown = desktop.stub().shown();
        const auto heard = listener.heard();
        return std::max(
            shown.size() > shownBefore ? shown.back().at : start, heard.empty() ? start : heard.back().at);
    };
    const bool settled = bench::waitFor(
        [&] {
            return int(listener.heardCount()) >= messages && w.idling()
                && bench::wallSeconds() - lastHeard() >= 3;
        },
        120000, 20);
    run.cpu = bench::processCpuSeconds(w.pid) - cpuBefore;
    run.peakKiB = peakReset ? bench::peakRssOf(w.pid) : -1;
    run.rssAfter = bench::rssOf(w.pid);
    run.idles = idles() - idlesBefore;
    const auto shown = desktop.stub().shown();
    run.notifications = int(shown.size() - shownBefore);
    if (run.notifications > 0) {
        run.lastSummary = shown.back().summary;
        run.first = shown[shownBefore].at - start;
        run.last = shown.back().at - start;
    }
    run.newMails = int(listener.heardCount());
    run.ok = settled;
    if (!settled)
        std::fprintf(stderr, "bench_push: the flood did not settle (NewMail %d of %d); see %s\n",
            run.newMails, messages, qPrintable(w.log));
    w.end();
    return run;
}

bool flood(bench::PrivateDesktop &desktop, NewMailListener &listener, const QString &binary,
    const QString &oldBinary, int runs, int messages, double seconds)
{
    std::vector<FloodRun> now, before;
    int serial = 0;
    for (int run = 0; run < runs; ++run) {
        // Taking turns, each round starting with the other.
        for (int k = 0; k < 2; ++k) {
            const bool old = (run + k) % 2 == 1;
            if (old && oldBinary.isEmpty())
                continue;
            ++serial;
            const FloodRun f = floodRun(desktop, listener, old ? oldBinary : binary,
                QStringLiteral("flood%1").arg(serial), messages, seconds, 180000 + serial * 1000);
            (old ? before : now).push_back(f);
            std::printf(
                "    run %d, %s: %d notifications (last \"%s\", %.2f s after the first delivery), NewMail"
                " %d; IDLEs %d; CPU %.3f s; peak RSS %.1f MiB (RSS %.1f -> %.1f MiB)%s\n",
                run + 1, old ? "before" : "now   ", f.notifications, qPrintable(f.lastSummary), f.last,
                f.newMails, f.idles, f.cpu, f.peakKiB / 1024.0, f.rssBefore / 1024.0, f.rssAfter / 1024.0,
                f.ok ? "" : " (did not settle)");
            std::fflush(stdout);
        }
    }
    auto medianOf = [](const std::vector<FloodRun> &runs, auto field) {
        std::vector<double> values;
        for (const FloodRun &f : runs)
            values.push_back(double(f.*field));
        return bench::median(values);
    };
    bool ok = std::all_of(now.begin(), now.end(), [](const FloodRun &f) { return f.ok; });
    const double notes = medianOf(now, &FloodRun::notifications);
    const bool allNamed = std::all_of(now.begin(), now.end(),
        [messages](const FloodRun &f) { return countNamed(f.lastSummary) == messages; });
    std::printf("[18] flood: %d messages delivered in %.0f s to a watching account, median of %zu:\n",
        messages, seconds, now.size());
    std::printf(
        "    now:    %.0f notifications (target <= 3: %s), the last naming all %d: %s; CPU %.3f s, peak"
        " RSS %.1f MiB\n",
        notes, verdict(ok && notes <= 3), messages, allNamed ? "yes" : "NO", medianOf(now, &FloodRun::cpu),
        medianOf(now, &FloodRun::peakKiB) / 1024.0);
    if (!before.empty())
        std::printf("    before: %.0f notifications; CPU %.3f s, peak RSS %.1f MiB\n",
            medianOf(before, &FloodRun::notifications), medianOf(before, &FloodRun::cpu),
            medianOf(before, &FloodRun::peakKiB) / 1024.0);
    std::fflush(stdout);
    return ok && notes <= 3 && allNamed;
}

// ---- [19] soak ----

/// Least-squares slope of `values` over `times`, per unit of time.
double slope(const std::vector<double> &times, const std::vector<double> &values)
{
    const double n = double(times.size());
    if (n < 2)
        return 0;
    double st = 0, sv = 0, stt = 0, stv = 0;
    for (size_t i = 0; i < times.size(); ++i) {
        st += times[i];
        sv += values[i];
        stt += times[i] * times[i];
        stv += times[i] * values[i];
    }
    const double d = n * stt - st * st;
    return d == 0 ? 0 : (n * stv - st * sv) / d;
}

bool soak(bench::PrivateDesktop &desktop, NewMailListener &listener, const QString &binary, double minutes)
{
    constexpr double DeliveryEvery = 10, RestartEvery = 180, OutageEvery = 600, FirstOutage = 300;
    // Memory is taken from here on: the first minutes hold the program's
    // settling (caches, the first checks).
    constexpr double WarmUp = 180;
    const double duration = minutes * 60;
    std::vector<std::unique_ptr<Watched>> one;
    one.push_back(std::make_unique<Watched>());
    Watched &w = *one.front();
    if (!w.setUp(QStringLiteral("soak"), desktop.environment()) || !startAll(one, binary))
        return false;
    listener.clear();
    const size_t shownBefore = desktop.stub().shownCount();
    const double start = bench::wallSeconds();
    const double cpuStart = bench::processCpuSeconds(w.pid);
    struct Delivery
    {
        int number;
        double at;
    };
    std::vector<Delivery> delivered;
    std::vector<double> rssTimes, rssKiB;
    int nextDelivery = 1, nextRestart = 1, nextOutage = 0, restarts = 0, restartFailures = 0;
    double outageEnds = -1;
    std::vector<double> outagesBegan;
    auto step = [&] {
        const double t = bench::wallSeconds() - start;
        if (outageEnds >= 0 && t >= outageEnds) {
            w.relay->endOutage();
            outageEnds = -1;
        }
        const double outageAt = FirstOutage + nextOutage * OutageEvery;
        if (t >= outageAt && outageAt + OutageSeconds <= duration) {
            w.relay->beginOutage();
            outagesBegan.push_back(bench::wallSeconds());
            outageEnds = outageAt + OutageSeconds;
            ++nextOutage;
        }
        if (t >= nextRestart * RestartEvery && nextRestart * RestartEvery <= duration) {
            ++nextRestart;
            ++restarts;
            if (!w.server.restart())
                ++restartFailures;
        }
        if (t >= nextDelivery * DeliveryEvery && nextDelivery * DeliveryEvery <= duration) {
            const int number = 190000 + nextDelivery;
            ++nextDelivery;
            if (w.server.addMessage(w.name, bench::sampleMessage(number)))
                delivered.push_back({ number, bench::wallSeconds() });
            const long rss = bench::rssOf(w.pid);
            if (rss > 0) {
                rssTimes.push_back(t);
                rssKiB.push_back(double(rss));
            }
        }
        return t >= duration;
    };
    bench::waitFor(step, int((duration + 60) * 1000), 100);
    if (outageEnds >= 0)
        w.relay->endOutage();
    // The last ones may wait for the end of an outage and the silence bound.
    auto announced = [&] {
        std::set<QString> subjects;
        for (const auto &heard : listener.heard())
            subjects.insert(heard.subject);
        return subjects;
    };
    bench::waitFor(
        [&] {
            const auto subjects = announced();
            return std::all_of(delivered.begin(), delivered.end(),
                [&](const Delivery &d) { return subjects.count(subjectOf(d.number)) > 0; });
        },
        int((SilenceSeconds + 120) * 1000), 200);
    const double cpu = bench::processCpuSeconds(w.pid) - cpuStart;
    const long peak = bench::peakRssOf(w.pid);
    const double elapsed = bench::wallSeconds() - start;
    w.end();
    // A message delivered from an outage's start until a new connection
    // passed (the dead one found out and replaced) waited for that.
    const auto links = w.relay->links();
    auto waitedForLink = [&](double at) {
        for (const double began : outagesBegan) {
            double replaced = 1e300;
            for (const auto &link : links) {
                if (link.accepted > began)
                    replaced = std::min(replaced, link.accepted);
            }
            if (at >= began && at < replaced)
                return true;
        }
        return false;
    };

    // Delivered against announced, on the bus (one NewMail per message) and
    // in the notifications (the count each names, never dismissed).
    std::map<QString, std::vector<double>> heardAt;
    for (const auto &heard : listener.heard())
        heardAt[heard.subject].push_back(heard.at);
    int missing = 0, repeated = 0;
    std::vector<double> latency, latencyOutage;
    QStringList missed;
    for (const Delivery &d : delivered) {
        const auto it = heardAt.find(subjectOf(d.number));
        if (it == heardAt.end()) {
            ++missing;
            missed << QString::number(d.number);
            continue;
        }
        repeated += int(it->second.size()) - 1;
        (waitedForLink(d.at) ? latencyOutage : latency).push_back(it->second.front() - d.at);
    }
    int foreign = 0;
    for (const auto &[subject, times] : heardAt) {
        if (std::none_of(delivered.begin(), delivered.end(),
                [&](const Delivery &d) { return subjectOf(d.number) == subject; }))
            foreign += int(times.size());
    }
    const auto shown = desktop.stub().shown();
    const int notifications = int(shown.size() - shownBefore);
    const int lastCount = notifications > 0 ? countNamed(shown.back().summary) : 0;
    int countDrops = 0;
    for (size_t i = shownBefore + 1; i < shown.size(); ++i)
        countDrops += countNamed(shown[i].summary) <= countNamed(shown[i - 1].summary);

    std::vector<double> hours, mib;
    for (size_t i = 0; i < rssTimes.size(); ++i) {
        if (rssTimes[i] >= WarmUp) {
            hours.push_back(rssTimes[i] / 3600);
            mib.push_back(rssKiB[i] / 1024);
        }
    }
    const double growth = slope(hours, mib);
    const bool nothingLost = missing == 0 && repeated == 0 && foreign == 0
        && lastCount == int(delivered.size()) && countDrops == 0;
    auto maxOf = [](const std::vector<double> &v) {
        return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
    };
    std::printf(
        "[19] soak of %.0f min: a delivery every %.0f s, a Dovecot restart every %.0f min (%d, %d failed),"
        " a %.0f s silent outage every %.0f min (%d):\n",
        minutes, DeliveryEvery, RestartEvery / 60, restarts, restartFailures, OutageSeconds, OutageEvery / 60,
        int(outagesBegan.size()));
    std::printf("    delivered %zu; announced on the bus %zu, missing %d, repeated %d, never delivered %d;"
                " %d notifications, the last naming %d (target: all, once: %s)\n",
        delivered.size(), heardAt.size(), missing, repeated, foreign, notifications, lastCount,
        verdict(nothingLost));
    if (!missed.isEmpty())
        std::printf("    missing: %s\n", qPrintable(missed.mid(0, 20).join(u' ')));
    std::printf("    delivery to NewMail: median %.2f s, longest %.2f s (%zu messages); delivered from an "
                "outage's start"
                " until the dead link was replaced: median %.1f s, longest %.1f s (%zu messages)\n",
        bench::median(latency), maxOf(latency), latency.size(), bench::median(latencyOutage),
        maxOf(latencyOutage), latencyOutage.size());
    if (!mib.empty())
        std::printf("    RSS %.2f MiB after %.0f min, %.2f MiB at the end, peak %.2f MiB; growth %.2f MiB/h"
                    " (least squares from minute %.0f, %zu samples; target < 1: %s)\n",
            mib.front(), WarmUp / 60, mib.back(), peak / 1024.0, growth, WarmUp / 60, mib.size(),
            verdict(growth < 1));
    std::printf("    CPU %.2f s in %.0f s (%.3f s per minute); connections through the relay %zu\n", cpu,
        elapsed, cpu / elapsed * 60, links.size());
    std::fflush(stdout);
    return nothingLost && growth < 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // A private home before anything else, as bench_program makes one.
    const auto home = bench::usePrivateHome();
    if (!home)
        return 2;
    g_home = home->path();
    // Nothing started from here reaches the desktop of whoever runs this.
    qputenv("DBUS_SESSION_BUS_ADDRESS",
        QFile::encodeName(QStringLiteral("unix:path=") + g_home + QStringLiteral("/no-bus")));

    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QStringList parts { QStringLiteral("outage"), QStringLiteral("outageshort"), QStringLiteral("flood") };
    int rounds = 5, silenceMs = 5000, floodRuns = 3, floodMessages = 500;
    double floodSeconds = 2, soakMinutes = 30;
    QString binary = QStringLiteral(MAILVANE_BINARY);
    QString oldBinary;
    for (int i = 1; i < args.size(); ++i) {
        const bool value = i + 1 < args.size();
        if (args[i] == QLatin1String("--only") && value)
            parts = args[++i].split(u',');
        else if (args[i] == QLatin1String("--rounds") && value)
            rounds = std::clamp(args[++i].toInt(), 1, 10);
        else if (args[i] == QLatin1String("--silence-ms") && value)
            silenceMs = std::clamp(args[++i].toInt(), 100, 240000);
        else if (args[i] == QLatin1String("--flood-runs") && value)
            floodRuns = std::clamp(args[++i].toInt(), 1, 21);
        else if (args[i] == QLatin1String("--flood-messages") && value)
            floodMessages = std::clamp(args[++i].toInt(), 1, 5000);
        else if (args[i] == QLatin1String("--soak-minutes") && value)
            soakMinutes = std::clamp(args[++i].toDouble(), 1.0, 600.0);
        else if (args[i] == QLatin1String("--binary") && value)
            binary = args[++i];
        else if (args[i] == QLatin1String("--old-binary") && value)
            oldBinary = args[++i];
        else {
            std::fprintf(stderr,
                "usage: bench_push [--only outage,outageshort,flood,soak] [--rounds 5] [--silence-ms 5000]"
                " [--flood-runs 3] [--flood-messages 500] [--old-binary PATH] [--soak-minutes 30]"
                " [--binary PATH]\n");
            return 2;
        }
    }
    if (!oldBinary.isEmpty() && !QFileInfo(oldBinary).isExecutable()) {
        std::fprintf(stderr, "bench_push: %s is no program\n", qPrintable(oldBinary));
        return 2;
    }

    bench::PrivateDesktop desktop;
    QString why;
    if (!desktop.start(g_home, &why)) {
        std::printf("bench_push: %s, skipped\n", qPrintable(why));
        return 0;
    }
    NewMailListener listener;
    if (!listener.listen(desktop.busAddress())) {
        std::fprintf(stderr, "bench_push: cannot listen on the private bus\n");
        return 2;
    }
    bool ok = true;
    if (parts.contains(QStringLiteral("outage"))) {
        std::printf("--- outage, load %s\n", bench::loadAverage().constData());
        ok = outageRun(desktop, binary, rounds, 0) && ok;
    }
    if (parts.contains(QStringLiteral("outageshort"))) {
        std::printf("--- outageshort, load %s\n", bench::loadAverage().constData());
        ok = outageRun(desktop, binary, rounds, silenceMs) && ok;
    }
    if (parts.contains(QStringLiteral("flood"))) {
        std::printf("--- flood, load %s\n", bench::loadAverage().constData());
        ok = flood(desktop, listener, binary, oldBinary, floodRuns, floodMessages, floodSeconds) && ok;
    }
    if (parts.contains(QStringLiteral("soak"))) {
        std::printf("--- soak, load %s\n", bench::loadAverage().constData());
        ok = soak(desktop, listener, binary, soakMinutes) && ok;
    }
    return ok ? 0 : 1;
}

#include "bench_push.moc"
