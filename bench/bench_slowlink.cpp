// A slow link: six accounts of 50 messages on Dovecot behind a proxy that
// holds each piece the server sends for 100 ms. One check cycle starts the
// six sessions the way the check cycle does (start timers of 120, 170, 160,
// 150, 140 and 130 ms; the sessions then run side by side) and counts Done
// until all six are in. Printed: the cycle's total time beside the sum of
// the six sessions' own times (Go to Done), and one session alone on the
// same link. The engine alone, in this process; bench_program measures the
// same with the whole program.
#include "benchutil.h"
#include "delayproxy.h"
#include "dovecot.h"
#include "popsession.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr std::array<int, 6> StartDelays { 120, 170, 160, 150, 140, 130 };
constexpr int MessagesPerAccount = 50;
constexpr int DelayMs = 100;
constexpr int Lines = 2;

QString userName(int index)
{
    return QStringLiteral("acct%1").arg(index);
}

struct Strip
{
    SessionConfig config;
    std::unique_ptr<PopSession> session;
    double started = 0;
    double done = 0;
    int dones = 0;
};

std::unique_ptr<Strip> makeStrip(int index, quint16 port)
{
    auto strip = std::make_unique<Strip>();
    strip->session = std::make_unique<PopSession>();
    PopSession &session = *strip->session;
    strip->config.ServerName = QStringLiteral("127.0.0.1:%1").arg(port);
    strip->config.UserName = userName(index);
    strip->config.Password = QStringLiteral("pw");
    strip->config.Lines2Preview = Lines;
    Strip *raw = strip.get();
    QObject::connect(&session, &PopSession::finished, [raw] {
        raw->done = bench::wallSeconds();
        ++raw->dones;
    });
    return strip;
}

/// Runs one session to its Done, bounded.
void runAlone(Strip &strip)
{
    strip.started = bench::wallSeconds();
    if (strip.session->start(strip.config))
        bench::waitFor([&strip] { return strip.dones > 0; }, 120000);
}

bool fetchedAll(const Strip &strip)
{
    return strip.dones == 1 && strip.session->statusText().isEmpty()
        && strip.session->TotalMails == MessagesPerAccount
        && strip.session->Messages.size() == MessagesPerAccount + 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    DovecotServer server;
    if (!server.start()) {
        std::fprintf(stderr, "bench_slowlink: Dovecot did not start: %s\n", qPrintable(server.errorString()));
        return 2;
    }
    for (int i = 0; i < 6; ++i) {
        if (!server.addUser(userName(i), QStringLiteral("pw")))
            return 2;
        for (int n = 1; n <= MessagesPerAccount; ++n) {
            if (!server.addMessage(userName(i), bench::sampleMessage(n)))
                return 2;
        }
    }
    bench::DelayProxy proxy(server.port(), DelayMs);
    const quint16 port = proxy.begin();
    if (port == 0) {
        std::fprintf(stderr, "bench_slowlink: the proxy cannot listen\n");
        return 2;
    }

    // Dovecot indexes each mailbox on its first login; do that off the clock.
    for (int i = 0; i < 6; ++i) {
        auto warm = makeStrip(i, server.port());
        runAlone(*warm);
        if (!fetchedAll(*warm)) {
            std::fprintf(stderr, "bench_slowlink: warm-up of account %d failed: %s\n", i,
                qPrintable(warm->session->statusText()));
            return 1;
        }
    }

    // One session alone on the slow link.
    auto alone = makeStrip(0, port);
    runAlone(*alone);
    const double aloneTime = alone->done - alone->started;

    // The cycle.
    std::vector<std::unique_ptr<Strip>> strips;
    for (int i = 0; i < 6; ++i)
        strips.push_back(makeStrip(i, port));
    QEventLoop loop;
    int doneCount = 0;
    for (auto &strip : strips)
        QObject::connect(strip->session.get(), &PopSession::finished, [&] {
            if (++doneCount == 6)
                loop.quit();
        });
    const double cycleStart = bench::wallSeconds();
    for (int i = 0; i < 6; ++i) {
        Strip *strip = strips[size_t(i)].get();
        QTimer::singleShot(StartDelays[size_t(i)], Qt::PreciseTimer, [strip] {
            strip->started = bench::wallSeconds();
            strip->session->start(strip->config);
        });
    }
    QTimer::singleShot(180000, &loop, &QEventLoop::quit); // a bound, should a Done never come
    loop.exec();
    const double cycleEnd = bench::wallSeconds();

    bool ok = fetchedAll(*alone);
    double sum = 0;
    std::printf("[4] slow link (%d ms before each piece from the server), six accounts of %d messages:\n",
        DelayMs, MessagesPerAccount);
    for (int i = 0; i < 6; ++i) {
        const Strip &strip = *strips[size_t(i)];
        const double own = strip.done - strip.started;
        sum += own;
        ok = ok && fetchedAll(strip);
        std::printf("    strip %d: started at %.3f s, Done at %.3f s, own time %.3f s\n", i,
            strip.started - cycleStart, strip.done - cycleStart, own);
    }
    const double total = cycleEnd - cycleStart;
    std::printf(
        "    one session alone: %.3f s; six of them one after another: %.3f s\n", aloneTime, 6 * aloneTime);
    std::printf("    cycle total %.3f s | sum of the six sessions' own times %.3f s | sum/total %.2f |"
                " total/alone %.2f (target <= 1.3: %s)\n",
        total, sum, sum / total, total / aloneTime, total <= 1.3 * aloneTime ? "met" : "MISSED");
    std::fflush(stdout);
    if (!ok)
        std::fprintf(stderr, "bench_slowlink: a session did not fetch all its messages\n");
    return ok ? 0 : 1;
}
