// Sign-in, two parts:
// [scram] how long SCRAM-SHA-256 takes beside PLAIN, on a private Dovecot
// that keeps SCRAM-SHA-256 hashes (made by "doveadm pw") and offers both.
// The engine alone, in process, for POP3 and IMAP: from Go to the first
// mail command after the sign-in (STAT, EXAMINE) reaching the server's
// proxy. Rounds alternate between the two mechanisms and which goes first,
// so both see the same machine load; the medians are compared.
// [online] a check of an account taken from GNOME Online Accounts (the
// test's stand-in on a private session bus), signing in with the token it
// hands out to a private Dovecot that asks an introspection endpoint in
// this process about the token: the check cycle's GO to the EXAMINE line
// reaching the server's proxy, split at the online account's answer and at
// the account's start timer. Beside it the same check with a password-based
// online account.
//
// Usage: bench_signin [--only scram,online] [--rounds N]
#include "benchutil.h"
#include "checkcycle.h"
#include "dbusmockservice.h"
#include "dovecot.h"
#include "goamock.h"
#include "imapsession.h"
#include "oauthserver.h"
#include "onlineaccounts.h"
#include "popsession.h"
#include "privatebus.h"
#include "privatehome.h"
#include "sessionrecorder.h"
#include "settingsstore.h"
#include "timers.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <vector>

// Settings, state and the session bus of this process are private ones,
// set before main(): the online part writes a settings file and a bus
// address, never the user's.
MAILVANE_PRIVATE_HOME()

namespace {

const QString User = QStringLiteral("bench");
const QString Pass = QStringLiteral("bench-pass");
int Rounds = 15;

struct Sample
{
    /// Seconds from Go to the first mail command; -1 when the session failed.
    double wall = -1;
    /// This process's CPU seconds over the same span.
    double cpu = 0;
};

Sample signIn(DovecotServer &server, bool imap, const QString &method)
{
    std::unique_ptr<MailSession> session;
    if (imap)
        session = std::make_unique<ImapSession>();
    else
        session = std::make_unique<PopSession>();
    SessionConfig config;
    config.job = MailJob::CountOnly;
    config.protocol = imap ? Protocol::Imap : Protocol::Pop3;
    config.ServerName = QStringLiteral("%1:%2").arg(server.host()).arg(server.proxyPort());
    config.UserName = User;
    config.Password = Pass;
    config.SignIn = method;
    config.Push = false;
    double firstCommand = -1;
    double firstCommandCpu = 0;
    bool done = false;
    const QMetaObject::Connection line
        = QObject::connect(&server, &DovecotServer::clientLine, [&](const QString &text) {
              if (firstCommand < 0 && (text == u"STAT" || text.contains(QLatin1String(" EXAMINE ")))) {
                  firstCommand = bench::wallSeconds();
                  firstCommandCpu = bench::cpuSeconds();
              }
          });
    QObject::connect(session.get(), &MailSession::finished, [&] { done = true; });
    const double start = bench::wallSeconds();
    const double startCpu = bench::cpuSeconds();
    session->start(config);
    bench::waitFor([&] { return done; }, 60000);
    QObject::disconnect(line);
    if (!session->loggedIn() || firstCommand < 0)
        return {};
    return { firstCommand - start, firstCommandCpu - startCpu };
}

int scramPart()
{
    std::printf("== Sign-in: SCRAM-SHA-256 against PLAIN (Dovecot, loopback, %d rounds each) ==\n", Rounds);
    for (const bool imap : { false, true }) {
        DovecotServer server;
        server.setScram(true);
        if (imap)
            server.setProtocol(DovecotServer::Protocol::Imap);
        if (!server.start() || !server.addUser(User, Pass)) {
            std::printf("Dovecot did not start: %s\n", qPrintable(server.errorString()));
            return server.isUnavailable() ? 0 : 1;
        }
        // Dovecot sets up the user's mailbox on the first login: not timed.
        signIn(server, imap, QStringLiteral("plain"));
        std::vector<double> scram, plain, scramCpu, plainCpu;
        for (int round = 0; round < Rounds; ++round) {
            const bool scramFirst = round % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                const bool isScram = (turn == 0) == scramFirst;
                const Sample t = signIn(
                    server, imap, isScram ? QStringLiteral("scram-sha-256") : QStringLiteral("plain"));
                if (t.wall < 0) {
                    std::printf("a sign-in failed\n");
                    return 1;
                }
                (isScram ? scram : plain).push_back(t.wall);
                (isScram ? scramCpu : plainCpu).push_back(t.cpu);
            }
        }
        const double s = bench::median(scram);
        const double p = bench::median(plain);
        std::printf("%s: server's SCRAM-SHA-256 iteration count %d\n", imap ? "IMAP" : "POP3",
            server.scramIterations(User));
        std::printf("%s: Go to first mail command, median: SCRAM-SHA-256 %.2f ms, PLAIN %.2f ms, "
                    "difference %.2f ms (x%.2f)\n",
            imap ? "IMAP" : "POP3", s * 1000, p * 1000, (s - p) * 1000, p > 0 ? s / p : 0.0);
        std::printf("%s: client CPU over the same span, median: SCRAM-SHA-256 %.2f ms, PLAIN %.2f ms\n",
            imap ? "IMAP" : "POP3", bench::median(scramCpu) * 1000, bench::median(plainCpu) * 1000);
    }
    return 0;
}

// ---- [online] a check signing in with the online account's token ----

const QString TokenAccount = QStringLiteral("account_1_bench_token");
const QString PasswordAccount = QStringLiteral("account_2_bench_password");

/// Notes when a timer goes off, before its own handlers run.
class TimerWatch : public QObject
{
public:
    double firedAt = -1;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Timer && firedAt < 0)
            firedAt = bench::wallSeconds();
        return QObject::eventFilter(watched, event);
    }
};

/// One account of the check cycle (strip 0, IMAP), the other five unticked.
struct OnlineRig
{
    std::array<std::unique_ptr<SessionRecorder>, 6> strips;
    std::array<std::unique_ptr<PopSession>, 6> pop;
    std::unique_ptr<ImapSession> imap;
    ManualPeriodicTimer periodic;
    std::unique_ptr<CheckCycle> cycle;

    OnlineRig()
    {
        std::array<AccountSessions, 6> sessions {};
        for (int i = 0; i < 6; ++i) {
            strips[i] = std::make_unique<SessionRecorder>();
            SessionRecorder *strip = strips[i].get();
            strip->checked = i == 0 ? 1 : 0;
            strip->get = false;
            strip->keepHistory = false;
            pop[i] = std::make_unique<PopSession>();
            strip->listen(pop[i].get());
            sessions[i] = { pop[i].get(), nullptr, [strip] { return strip->checked; },
                [strip](const QString &text) { strip->showStatus(text); } };
        }
        imap = std::make_unique<ImapSession>();
        strips[0]->listen(imap.get());
        sessions[0].imap = imap.get();
        CycleServices services;
        services.periodicTimer = &periodic;
        services.isConnected = [] { return true; };
        services.hangUp = [] { return 0; };
        cycle = std::make_unique<CheckCycle>(sessions, std::move(services));
    }
};

/// Seconds from GO to each moment; -1 when the check failed.
struct CheckTimes
{
    double answer = -1; // the online account's answer taken
    double fired = -1; // the account's start timer went off
    double firstCommand = -1; // EXAMINE reached the proxy
    /// The sign-in command's name (no arguments), as the proxy saw it.
    QString signIn;
    /// GetAccessToken calls the check made.
    int tokenCalls = 0;
};

int accessTokenCalls()
{
    return int(DBusMockService::methodCalls(QDBusConnection::sessionBus(), GoaMock::Service,
        GoaMock::objectPath(QStringLiteral("benchtoken")), QStringLiteral("GetAccessToken"))
                   .size());
}

CheckTimes onlineCheck(OnlineRig &rig, DovecotServer &server, const QString &account)
{
    WriteSetting(QStringLiteral("0"), QStringLiteral("OnlineAccount"), account);
    server.resetProxy();
    const int callsBefore = accessTokenCalls();
    CheckCycle &cycle = *rig.cycle;
    TimerWatch watch;
    cycle.Timer(0)->installEventFilter(&watch);
    double start = 0;
    double answered = -1;
    double firstCommand = -1;
    bool ended = false;
    // The answer comes through the event loop; this looks for it every
    // millisecond until it has come, and not after.
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (cycle.state(0) != CheckCycle::AccountState::ReadingPassword) {
            answered = bench::wallSeconds();
            poll.stop();
        }
    });
    const QMetaObject::Connection line
        = QObject::connect(&server, &DovecotServer::clientLine, [&](const QString &text) {
              if (firstCommand < 0 && text.contains(QLatin1String(" EXAMINE ")))
                  firstCommand = bench::wallSeconds();
          });
    const QMetaObject::Connection end
        = QObject::connect(&cycle, &CheckCycle::cycleEnded, [&] { ended = true; });
    start = bench::wallSeconds();
    const CheckCycle::GoResult go = cycle.GO();
    poll.start();
    if (go == CheckCycle::GoResult::Started)
        bench::waitFor([&] { return ended; }, 60000);
    poll.stop();
    QObject::disconnect(line);
    QObject::disconnect(end);
    cycle.Timer(0)->removeEventFilter(&watch);
    bench::waitFor([&] { return server.openConnections() == 0; }, 10000);
    CheckTimes t;
    if (!ended || !rig.imap->loggedIn() || !cycle.health(0).failure().isEmpty() || answered < 0
        || watch.firedAt < 0 || firstCommand < 0)
        return t;
    t.answer = answered - start;
    t.fired = watch.firedAt - start;
    t.firstCommand = firstCommand - start;
    t.tokenCalls = accessTokenCalls() - callsBefore;
    // The secret follows the command's name: only the name is kept.
    const QStringList lines = server.clientLines();
    for (const QString &l : lines) {
        const QStringList words = l.split(u' ');
        if (words.value(1).compare(QLatin1String("LOGIN"), Qt::CaseInsensitive) == 0)
            t.signIn = words.value(1);
        else if (words.value(1).compare(QLatin1String("AUTHENTICATE"), Qt::CaseInsensitive) == 0)
            t.signIn = words.value(1) + u' ' + words.value(2);
        if (!t.signIn.isEmpty())
            break;
    }
    return t;
}

/// Medians of one kind of check, in milliseconds.
void printOnline(const char *what, const std::vector<CheckTimes> &checks)
{
    std::vector<double> total, answer, stagger, rest, unstaggered;
    for (const CheckTimes &c : checks) {
        total.push_back(c.firstCommand * 1000);
        answer.push_back(c.answer * 1000);
        stagger.push_back((c.fired - c.answer) * 1000);
        rest.push_back((c.firstCommand - c.fired) * 1000);
        unstaggered.push_back((c.firstCommand - (c.fired - c.answer)) * 1000);
    }
    std::printf("%s: GO to EXAMINE %.1f ms as measured, %.1f ms without the start timer; "
                "online account's answer %.1f ms, start timer %.1f ms, start timer to EXAMINE %.1f ms "
                "(sign-in: %s, GetAccessToken calls per check: %d)\n",
        what, bench::median(total), bench::median(unstaggered), bench::median(answer), bench::median(stagger),
        bench::median(rest), qPrintable(checks.front().signIn), checks.front().tokenCalls);
}

int onlinePart()
{
    std::printf("== Sign-in: a check with an online account's token (stand-in on a private bus, Dovecot with "
                "token introspection, loopback, %d rounds) ==\n",
        Rounds);
    const QString problem = PrivateHome::problem({ SettingsFilePath() });
    if (!problem.isEmpty()) {
        std::printf("no private home: %s\n", qPrintable(problem));
        return 1;
    }
    PrivateBus bus;
    if (!bus.start()) {
        std::printf("no private bus: %s\n", qPrintable(bus.errorString()));
        return bus.isUnavailable() ? 0 : 1;
    }
    bus.exportAsSessionBus();
    if (qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS") != bus.address()
        || !QDBusConnection::sessionBus().isConnected()) {
        std::printf("the session bus is not the private one\n");
        return 1;
    }

    AuthServer auth;
    if (!auth.listen()) {
        std::printf("the introspection endpoint did not listen\n");
        return 1;
    }
    DovecotServer server;
    server.setProtocol(DovecotServer::Protocol::Imap);
    server.setOAuth2Introspection(auth.url(QStringLiteral("/introspect")));
    if (!server.start() || !server.addUser(User, Pass)) {
        std::printf("Dovecot did not start: %s\n", qPrintable(server.errorString()));
        return server.isUnavailable() ? 0 : 1;
    }
    const QString serverName = QStringLiteral("%1:%2").arg(server.host()).arg(server.proxyPort());

    // Each GetAccessToken hands out "bt-<n>"; every one of them is good.
    constexpr int Tokens = 1000;
    auth.tokenUser = User;
    auth.activeTokens.clear();
    for (int n = 1; n <= Tokens; ++n)
        auth.activeTokens << QStringLiteral("bt-%1").arg(n);
    GoaMockAccount token;
    token.name = QStringLiteral("benchtoken");
    token.id = TokenAccount;
    token.provider = QStringLiteral("Google");
    token.email = QStringLiteral("bench@example.org");
    token.host = serverName;
    token.user = User;
    token.kind = QStringLiteral("oauth2");
    token.token = QStringLiteral("bt");
    GoaMockAccount password = token;
    password.name = QStringLiteral("benchpassword");
    password.id = PasswordAccount;
    password.provider = QStringLiteral("IMAP and SMTP");
    password.kind = QStringLiteral("password");
    password.token.clear();
    password.password = Pass;
    DBusMockService mock;
    if (!mock.start(
            bus, GoaMock::templatePath(), GoaMock::Service, GoaMock::parameters({ token, password }))) {
        std::printf("the online accounts stand-in did not start: %s\n", qPrintable(mock.errorString()));
        return mock.isUnavailable() ? 0 : 1;
    }

    WriteSetting(QStringLiteral("Options"), QStringLiteral("ServerTimeout"), QStringLiteral("10"));
    WriteSetting(QStringLiteral("0"), QStringLiteral("Protocol"), QStringLiteral("imap"));
    WriteSetting(QStringLiteral("0"), QStringLiteral("Push"), QStringLiteral("0"));
    OnlineRig rig;
    const auto fail = [&](const char *what) {
        OnlineAccounts::install(nullptr);
        std::printf("a check with the %s failed: %s\n", what, qPrintable(rig.strips[0]->info));
        return 1;
    };

    // Dovecot sets up the mailbox and its auth processes on the first
    // logins: not timed.
    {
        OnlineAccounts accounts(QDBusConnection::sessionBus());
        OnlineAccounts::install(&accounts);
        if (onlineCheck(rig, server, TokenAccount).firstCommand < 0)
            return fail("token");
        if (onlineCheck(rig, server, PasswordAccount).firstCommand < 0)
            return fail("password");
        OnlineAccounts::install(nullptr);
    }

    // Fresh: a new adapter, as after the program's start, so the token is
    // asked for. Kept: the next check with the same adapter, which reuses
    // the token until shortly before it expires. Password: a password-based
    // online account. Rounds alternate which kind goes first.
    std::vector<CheckTimes> fresh, kept, byPassword;
    for (int round = 0; round < Rounds; ++round) {
        const auto tokenChecks = [&] {
            OnlineAccounts accounts(QDBusConnection::sessionBus());
            OnlineAccounts::install(&accounts);
            const CheckTimes first = onlineCheck(rig, server, TokenAccount);
            const CheckTimes second = first.firstCommand < 0 ? first : onlineCheck(rig, server, TokenAccount);
            OnlineAccounts::install(nullptr);
            fresh.push_back(first);
            kept.push_back(second);
            return first.firstCommand >= 0 && second.firstCommand >= 0;
        };
        const auto passwordCheck = [&] {
            OnlineAccounts accounts(QDBusConnection::sessionBus());
            OnlineAccounts::install(&accounts);
            byPassword.push_back(onlineCheck(rig, server, PasswordAccount));
            OnlineAccounts::install(nullptr);
            return byPassword.back().firstCommand >= 0;
        };
        if (round % 2 == 0) {
            if (!tokenChecks())
                return fail("token");
            if (!passwordCheck())
                return fail("password");
        } else {
            if (!passwordCheck())
                return fail("password");
            if (!tokenChecks())
                return fail("token");
        }
    }
    std::printf("the account's start timer: %d ms (the check cycle's stagger for the first account)\n",
        rig.cycle->Timer(0)->interval());
    printOnline("token, fresh adapter", fresh);
    printOnline("token, kept by the adapter", kept);
    printOnline("password", byPassword);
    std::printf("Dovecot's introspection requests: %d\n", auth.introspections);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList only { QStringLiteral("scram"), QStringLiteral("online") };
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == u"--only" && i + 1 < args.size()) {
            only = args[++i].split(u',');
        } else if (args[i] == u"--rounds" && i + 1 < args.size()) {
            Rounds = std::max(1, args[++i].toInt());
        } else {
            std::printf("usage: bench_signin [--only scram,online] [--rounds N]\n");
            return 2;
        }
    }
    int result = 0;
    if (only.contains(QLatin1String("scram")))
        result = scramPart();
    if (result == 0 && only.contains(QLatin1String("online")))
        result = onlinePart();
    return result;
}
