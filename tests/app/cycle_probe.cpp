// Runs one check the way the program does on the machine it runs on: the
// cycle's own online probe, one ticked account on loopback. Prints "started"
// or "refused", then "connecting:N" for the sessions that began to connect
// and "armed:N" for the start timers still waiting.
// With the argument "always" the store says to check even without a network.
// app_checkcycle runs it inside a network namespace with loopback only.
#include "checkcycle.h"
#include "popsession.h"
#include "sessionrecorder.h"
#include "settingsstore.h"
#include "timers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

class CountingStrip : public SessionRecorder
{
public:
    explicit CountingStrip(int *connecting)
        : m_connecting(connecting)
    { }
    void showStatus(const QString &text) override
    {
        if (text == QLatin1String("Connecting..."))
            ++*m_connecting;
        SessionRecorder::showStatus(text);
    }

private:
    int *m_connecting;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir config;
    if (!config.isValid())
        return 2;
    // A store of its own, whoever runs it.
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    WriteSetting(QStringLiteral("0"), QStringLiteral("ServerName"), QStringLiteral("127.0.0.1:1"));
    WriteSetting(QStringLiteral("0"), QStringLiteral("UserName"), QStringLiteral("u0"));
    WriteSetting(QStringLiteral("0"), QStringLiteral("Password"), ScrambleText(QStringLiteral("pw")));
    WriteSetting(QStringLiteral("Options"), QStringLiteral("ServerTimeout"), QStringLiteral("10"));
    if (argc > 1 && qstrcmp(argv[1], "always") == 0)
        WriteSetting(QStringLiteral("Options"), QStringLiteral("isAlwaysOnline"), QStringLiteral("1"));

    int connecting = 0;
    std::vector<std::unique_ptr<CountingStrip>> strips;
    std::vector<std::unique_ptr<PopSession>> owned;
    std::array<AccountSessions, 6> sessions {};
    for (int i = 0; i < 6; ++i) {
        strips.push_back(std::make_unique<CountingStrip>(&connecting));
        strips.back()->checked = i == 0 ? 1 : 0;
        CountingStrip *strip = strips.back().get();
        owned.push_back(std::make_unique<PopSession>());
        strip->listen(owned.back().get());
        sessions[i] = { owned.back().get(), nullptr, [strip] { return strip->checked; },
            [strip](const QString &text) { strip->showStatus(text); } };
    }
    ManualPeriodicTimer periodic;
    CycleServices services;
    services.periodicTimer = &periodic;
    services.hangUp = [] { return 0; };
    CheckCycle cycle(sessions, std::move(services));

    bool ended = false;
    QObject::connect(&cycle, &CheckCycle::cycleEnded, [&] { ended = true; });
    const bool started = cycle.GO() == CheckCycle::GoResult::Started;
    // A refused check starts no timer, so nothing is left to wait for.
    const QDeadlineTimer deadline(30000);
    while (started && !ended && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    int armed = 0;
    for (int i = 0; i < 6; ++i)
        armed += cycle.Timer(i)->isActive() ? 1 : 0;
    std::printf("%s\nconnecting:%d\narmed:%d\n", started ? "started" : "refused", connecting, armed);
    return started && !ended ? 1 : 0;
}
