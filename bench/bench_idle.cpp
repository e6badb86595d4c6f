// Idle cost: sessions that wait on servers which accept and say nothing.
//   [0] one session, 5 s: CPU seconds (target below 0.05 s)
//   [1] six sessions started as the check cycle starts them, side by side,
//       10 s: CPU over wall time (target below 1 %)
#include "benchutil.h"
#include "popsession.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct IdleResult
{
    double cpu = 0;
    double wall = 0;
    int dones = 0;
    int started = 0;
    int accepted = 0;
};

// The main window's start timers, in ms, strip 0 to 5.
constexpr std::array<int, 6> StartDelays { 120, 170, 160, 150, 140, 130 };

IdleResult runIdle(int sessionCount, int waitMs)
{
    std::vector<std::unique_ptr<bench::SilentServer>> servers;
    std::vector<SessionConfig> configs;
    std::vector<std::unique_ptr<PopSession>> sessions;
    IdleResult result;
    QEventLoop loop;
    for (int i = 0; i < sessionCount; ++i) {
        servers.push_back(std::make_unique<bench::SilentServer>());
        SessionConfig config;
        config.ServerName = servers.back()->address();
        config.UserName = QStringLiteral("bench");
        config.Password = QStringLiteral("bench");
        config.ServerTimeout = 0; // wait for ever, as a silent server needs
        configs.push_back(config);
        auto session = std::make_unique<PopSession>();
        QObject::connect(session.get(), &PopSession::finished, [&result, &loop, sessionCount] {
            if (++result.dones == sessionCount)
                loop.quit();
        });
        sessions.push_back(std::move(session));
    }

    const double cpu0 = bench::cpuSeconds();
    const double wall0 = bench::wallSeconds();
    for (int i = 0; i < sessionCount; ++i) {
        const int delay = sessionCount == 1 ? 0 : StartDelays[size_t(i)];
        QTimer::singleShot(delay, Qt::PreciseTimer,
            [&, i] { result.started += sessions[size_t(i)]->start(configs[size_t(i)]) ? 1 : 0; });
    }
    // The waiting starts once every session is connected; the last start
    // timer fires at 170 ms.
    const int startSpan = sessionCount == 1 ? 0 : 170;
    QTimer::singleShot(startSpan + waitMs, Qt::PreciseTimer, [&] {
        for (auto &session : sessions)
            session->stop();
    });
    // A bound in case a Done never comes.
    QTimer::singleShot(startSpan + waitMs + 5000, &loop, &QEventLoop::quit);
    loop.exec();
    result.cpu = bench::cpuSeconds() - cpu0;
    result.wall = bench::wallSeconds() - wall0;
    for (auto &server : servers)
        result.accepted += server->accepted();
    return result;
}

const char *verdict(bool met)
{
    return met ? "met" : "MISSED";
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const bool quick = app.arguments().contains(QStringLiteral("--quick"));
    const int singleMs = quick ? 1000 : 5000;
    const int sixMs = quick ? 2000 : 10000;

    const IdleResult one = runIdle(1, singleMs);
    std::printf("[0] one session waiting %.2f s on a silent server: CPU %.4f s (target < 0.05 s: %s)"
                " [connections %d, Done %d]\n",
        one.wall, one.cpu, verdict(one.cpu < 0.05), one.accepted, one.dones);

    const IdleResult six = runIdle(6, sixMs);
    const double share = six.cpu / six.wall * 100.0;
    std::printf("[1] six sessions waiting %.2f s on six silent servers: CPU %.4f s = %.3f %% of wall"
                " (target < 1 %%: %s) [connections %d, Done %d]\n",
        six.wall, six.cpu, share, verdict(share < 1.0), six.accepted, six.dones);
    std::fflush(stdout);
    const bool sound = one.dones == 1 && one.started == 1 && one.accepted == 1 && six.dones == 6
        && six.started == 6 && six.accepted == 6;
    if (!sound)
        std::fprintf(stderr, "bench_idle: sessions did not connect or end as expected\n");
    return sound ? 0 : 1;
}
