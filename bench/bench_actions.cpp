// [20] "Mark as read" from a notification on a live push account: from the
// notification service's ActionInvoked to the server's \Seen, in process,
// on loopback Dovecot and a private session bus.

#include "benchutil.h"
#include "checkcycle.h"
#include "dbusmockservice.h"
#include "dovecot.h"
#include "imapsession.h"
#include "mailactions.h"
#include "notifier.h"
#include "popsession.h"
#include "privatebus.h"
#include "privatehome.h"
#include "settingsstore.h"
#include "timers.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <memory>

// The settings file, the seen state and the bus are this program's own.
MAILVANE_PRIVATE_HOME()

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
int Rounds = 20;
constexpr int WaitMs = 30000;

QByteArray message(int n)
{
    const QByteArray i = QByteArray::number(n);
    return "From: Sender " + i + " <s" + i + "@example.org>\nSubject: Message " + i
        + "\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n\nBody of " + i + "\n";
}

// Prints the reason on stderr with the program's name in front and returns 1, so that `return
// fail(...)` ends main with exit status 1.
int fail(const char *why)
{
    std::fprintf(stderr, "bench_actions: %s\n", why);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The only argument accepted is "--rounds N". Anything else, including "--rounds" with no
    // value after it, prints the usage line and exits with status 2. A value that is not a number
    // converts to 0, and std::max lifts it to 1.
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == u"--rounds" && i + 1 < args.size()) {
            Rounds = std::max(1, args[++i].toInt());
        } else {
            std::printf("usage: bench_actions [--rounds N]\n");
            return 2;
        }
    }

    // Points the session bus at a socket path that does not exist before the private bus is
    // started and exported, so nothing connected in between can reach the desktop bus of whoever
    // runs this.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mailvane-bench-bus");
    PrivateBus bus;
    if (!bus.start())
        return fail(qPrintable(bus.errorString()));
    bus.exportAsSessionBus();
    DBusMockService daemon;
    // The mock template's parameters go to start() as one compact JSON string: here
    // {"capabilities":"body actions"}.
    const QJsonObject caps { { QStringLiteral("capabilities"), QStringLiteral("body actions") } };
    if (!daemon.start(bus, QStringLiteral("notification_daemon"), Service,
            QString::fromUtf8(QJsonDocument(caps).toJson(QJsonDocument::Compact))))
        return fail(qPrintable(daemon.errorString()));

    DovecotServer dovecot;
    dovecot.setProtocol(DovecotServer::Protocol::Imap);
    if (!dovecot.start() || !dovecot.addUser(QStringLiteral("ann"), QStringLiteral("pw")))
        return fail(qPrintable(dovecot.errorString()));
    // ServerTimeout goes under "Options". Account section "0" holds the account: the host and
    // Dovecot's proxy port joined as "host:port", plain IMAP with security "none", the password
    // passed through ScrambleText, and Push set to 1.
    WriteSetting(QStringLiteral("Options"), QStringLiteral("ServerTimeout"), QStringLiteral("30"));
    const QString sec = QStringLiteral("0");
    WriteSetting(sec, QStringLiteral("ServerName"),
        QStringLiteral("%1:%2").arg(dovecot.host()).arg(dovecot.proxyPort()));
    WriteSetting(sec, QStringLiteral("UserName"), QStringLiteral("ann"));
    WriteSetting(sec, QStringLiteral("Password"), ScrambleText(QStringLiteral("pw")));
    WriteSetting(sec, QStringLiteral("Protocol"), QStringLiteral("imap"));
    WriteSetting(sec, QStringLiteral("Security"), QStringLiteral("none"));
    WriteSetting(sec, QStringLiteral("Push"), QStringLiteral("1"));

    // Six account slots are built. The tick lambda returns 1 only for index 0, so it matches the
    // settings section "0" written above. Each slot's factory makes a PopSession for Pop3 and an
    // ImapSession for every other protocol, parented to the object passed in.
    std::array<AccountSessions, 6> sessions {};
    for (int i = 0; i < 6; ++i) {
        sessions[i].tick = [i] { return i == 0 ? 1 : 0; };
        sessions[i].makeSession = [](Protocol protocol, QObject *parent) -> MailSession * {
            if (protocol == Protocol::Pop3)
                return new PopSession(nullptr, parent);
            return new ImapSession(nullptr, parent);
        };
    }
    // The cycle gets a manual periodic timer and stub link services: isConnected answers true and
    // hangUp answers 0 on every call, so the first check here is started only by GO() below.
    ManualPeriodicTimer periodic;
    CycleServices services;
    services.periodicTimer = &periodic;
    services.isConnected = [] { return true; };
    services.hangUp = [] { return 0; };
    CheckCycle cycle(sessions, std::move(services));
    cycle.setAnnounceDelays(0, 0);
    DBusNotifier notifier;
    // MailActions finds accounts by index through the cycle. The notifier's actionInvoked signal
    // is wired to MailActions::invoke, which is the path that the bus signal emitted in each round
    // takes.
    MailActions actions([&cycle](int Index) { return cycle.account(Index); });
    QObject::connect(&notifier, &Notifier::actionInvoked, &actions, &MailActions::invoke);
    // Collects every mail the cycle announces. It is cleared at the start of each round, so the
    // wait below sees only that round's delivery.
    QList<NewMail> announced;
    QObject::connect(&cycle, &CheckCycle::announceNewMail,
        [&announced](const QList<NewMail> &mail) { announced += mail; });

    // The server has set \Seen once it has answered the STORE: the client's
    // next line comes only after that answer.
    double seenAt = 0;
    // seenAt stays 0 until it is set, and its guard keeps later client lines from moving it. Both
    // seenAt and storeSent are reset in each round before the signal is emitted.
    bool storeSent = false;
    QObject::connect(&dovecot, &DovecotServer::clientLine, [&](const QString &line) {
        if (line.contains(QLatin1String("+FLAGS.SILENT (\\Seen)")))
            storeSent = true;
        else if (storeSent && seenAt == 0)
            seenAt = bench::wallSeconds();
    });

    Account *account = cycle.account(0);
    // The first check must report Started, and push must be live on account 0, before any round
    // begins. A failure within WaitMs ends the run with status 1.
    if (cycle.GO() != CheckCycle::GoResult::Started)
        return fail("the first check did not start");
    if (!bench::waitFor([&] { return account->session()->pushLive(); }, WaitMs))
        return fail("push did not start");

    std::vector<double> times;
    for (int round = 1; round <= Rounds; ++round) {
        announced.clear();
        if (!dovecot.addMessage(QStringLiteral("ann"), message(round)))
            return fail("could not deliver");
        // Waits for an announcement and for the watch to be live again. The notification in this
        // round is therefore shown for a message that the account has already announced.
        if (!bench::waitFor([&] { return !announced.isEmpty() && account->session()->pushLive(); }, WaitMs))
            return fail("push announced nothing");
        // Only the last announced mail is offered, which is the message delivered in this round,
        // so the action keys refer to it.
        const QList<NotificationAction> offered = actions.offer({ announced.constLast() });
        notifier.show(QStringLiteral("1 new message"), QStringLiteral("bench"), QStringLiteral("mailvane"),
            {}, offered);
        // The emitted ActionInvoked carries currentId(), so the notification must have a nonzero
        // id before the signal is built.
        if (!bench::waitFor([&] { return notifier.settled() && notifier.currentId() != 0; }, WaitMs))
            return fail("no notification");
        const auto markRead = std::find_if(offered.cbegin(), offered.cend(),
            [](const NotificationAction &a) { return a.key.startsWith(QLatin1String("mark-read#")); });
        if (markRead == offered.cend())
            return fail("no \"Mark as read\" offered");
        seenAt = 0;
        storeSent = false;
        // Calls the mock's EmitSignal on the notification object path. Its arguments are the
        // interface, the signal name, the signature "us", and a list holding the notification id
        // and the action key, which is ActionInvoked's (uint, string) form.
        QDBusMessage emitCall
            = QDBusMessage::createMethodCall(Service, QStringLiteral("/org/freedesktop/Notifications"),
                QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"));
        emitCall << QStringLiteral("org.freedesktop.Notifications") << QStringLiteral("ActionInvoked")
                 << QStringLiteral("us")
                 << QVariant::fromValue(
                        QVariantList { QVariant::fromValue(notifier.currentId()), markRead->key });
        // The clock starts just before asyncCall. asyncCall does not wait for a reply, so the time
        // runs from sending the call to the server's answer to the STORE.
        const double start = bench::wallSeconds();
        QDBusConnection::sessionBus().asyncCall(emitCall);
        if (!bench::waitFor([&] { return seenAt > 0; }, WaitMs))
            return fail("the message was not marked");
        // Times are stored in milliseconds. With start at 10.000 s and seenAt at 10.012 s, 12.0 ms
        // is stored.
        times.push_back((seenAt - start) * 1000.0);
        // The next round starts from a live watch again.
        if (!bench::waitFor([&] { return !account->isRunning() && account->session()->pushLive(); }, WaitMs))
            return fail("push did not come back");
    }
    // times is never empty when this line is reached: Rounds is at least 1, and every round either
    // stores a time or returns early.
    std::printf(
        "[20] ActionInvoked \"Mark as read\" to the server's \\Seen, live push account, loopback Dovecot:\n"
        "     median %.1f ms of %d (min %.1f, max %.1f)\n",
        bench::median(times), Rounds, *std::min_element(times.begin(), times.end()),
        *std::max_element(times.begin(), times.end()));
    cycle.StopAll();
    return 0;
}
