// Feeds arbitrary byte chunks to a PopSession through a fake socket, so the
// data arrival, every kind of reply, the header field cutting, the timers and
// the session end steps see whatever a broken server could send. No event
// loop runs: the harness raises the socket's signals itself, and an event
// dispatcher of its own keeps a clock that moves only when the input says
// so, firing the session's timers when their time has come.
//
// Input: two bytes of set-up, then records. Set-up byte 0 picks the job
// (bits 0-1: Get Headers, Del this mail, DEL ALL, none); bit 2 runs a second
// session on the same strip when the first has ended (bit 6: started from
// inside the first one's finished); bit 3 takes an IPv6 server name, bit 5 an
// unusable one (the session ends inside start); bit 4 sets no time limit
// (ServerTimeout 0, else 1 s); bit 7 protects the connection: TLS from the
// first byte, or STLS when bit 7 of byte 1 is set too. Byte 1 is the number of preview lines and the
// message number to delete. Each record starts with a byte:
//   0..0xFA  that many bytes follow, delivered as one data arrival; 0xFA
//            while a TLS handshake is under way: the handshake succeeds
//   0xFB     time passes: (the next byte + 1) tenths of a second
//   0xFC     start() on the running session (it must be refused)
//   0xFD     stop()
//   0xFE     the server hangs up
//   0xFF     a socket error
// When the input runs out, time passes until the session's timers end it;
// with no time limit the server hangs up instead.
//
// Besides the sanitizers, a run aborts when the session breaks its contract:
// not exactly one finished per session, a command sent after finished, a start on a
// running session not refused or raising finished, a session that reads open
// after its finished or keeps a timer, a wait with no timer while there is a
// limit, a silence longer than the idle bound or a reply longer than its
// bound, a login (USER, PASS, AUTH) sent before encryption on a protected connection, a
// command sent during the handshake, a failure shown as an empty status line, or a stored record that
// is not a whole reply with its fields cut from it, or is larger than its bound. Each session asks
// CAPA before the login (its SASL line chooses the sign-in) and once logged in (the input answers it like any
// reply: its LOGIN-DELAY and PIPELINING steer the session), and a multipart record whose lines end before its
// text is asked again with more lines.
#include "fuzzsocket.h"
#include "popsession.h"
#include "socket.h"

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QCoreApplication>
#include <QTimerEvent>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

const char *const FuzzTargetName = "fuzz_popsession";

namespace {

void checkRecords(const PopSession &session)
{
    for (qsizetype i = 0; i < session.Messages.size(); ++i) {
        const MailHeader &record = session.Messages[i];
        if (i == 0 && !record.Body.isEmpty())
            violated("slot 0 was filled");
        if (!record.Body.isEmpty() && !record.Body.startsWith("-ER") && !record.Body.endsWith("\r\n.\r\n"))
            violated("a record holds an incomplete reply");
        // Only what is shown is kept, whatever the server sent.
        if (record.Body.size() > TopReply::MaxRecordBytes
            || record.Body.capacity() > TopReply::MaxRecordBytes)
            violated("a record is larger than its bound");
        for (const QString &field : { record.From(), record.Subject(), record.Date() }) {
            if (field.contains(QLatin1String("\r\n")))
                violated("a header field runs past its line end");
            // Unfolding joins lines, so a field need not stand in the reply
            // as one piece; it never holds more than the reply does.
            if (field.size() > record.Body.size())
                violated("a header field is longer than its reply");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "fuzz_popsession";
    static char *argv[] = { name, nullptr };
    theClock = new VirtualClock;
    QCoreApplication::setEventDispatcher(theClock);
    static QCoreApplication app(argc, argv);
    capScram();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input(data, size);
    const uint8_t setup = input.next();
    const uint8_t number = input.next();
    const int sessions = (setup & 4) ? 2 : 1;
    const bool restartFromDone = sessions == 2 && (setup & 0x40);

    SessionConfig config;
    constexpr MailJob Jobs[]
        = { MailJob::GetHeaders, MailJob::DeleteOne, MailJob::DeleteAll, MailJob::CountOnly };
    config.job = Jobs[setup & 3];
    config.deleteNumber = config.job == MailJob::DeleteOne ? int(number) - 128 : 0;

    auto *socket = new FuzzSocket;
    socket->isLogin = [](const QByteArray &data) {
        return data.startsWith("USER ") || data.startsWith("PASS ") || data.startsWith("AUTH ");
    };
    socket->isSignIn
        = [](const QByteArray &data) { return data.startsWith("AUTH ") || data.startsWith("USER "); };
    socket->sendToClosedAllowed = false;
    // FUZZ_POPSESSION_TRACE=1 shows what the session sent, to read a finding.
    socket->trace = std::getenv("FUZZ_POPSESSION_TRACE") != nullptr;
    PopSession session(socket);
    if (setup & 0x20)
        config.ServerName = QStringLiteral("pop.example.org:0"); // ends the session inside start
    else if (setup & 8)
        config.ServerName = QStringLiteral("[::1]:110");
    else
        config.ServerName = QStringLiteral("pop.example.org");
    config.UserName = QStringLiteral("user");
    config.Password = QStringLiteral("secret");
    config.Lines2Preview = qint16(number % 8);
    config.ServerTimeout = (setup & 0x10) ? 0 : 1;
    if (setup & 0x80)
        config.security = (number & 0x80) ? Security::StartTls : Security::Tls;
    socket->secure = config.security != Security::None;
    const qint64 idleBound = qint64(config.ServerTimeout) * 1000;
    const qint64 replyBound = idleBound * PopSession::ReplyBoundFactor;

    int started = 0;
    int dones = 0;
    bool stopped = false;
    int sentAtStart = 0;
    qint64 lastArrivalAt = 0;
    // With TOPs back to back a reply's bounds start when the one before it
    // was taken, which shows as a new dot on the status line.
    qint64 lastProgressAt = 0;

    const auto start = [&] {
        socket->sendForbidden = false;
        stopped = false;
        sentAtStart = socket->sent;
        lastArrivalAt = lastProgressAt = theClock->now();
        ++started;
        const int result = (session.start(config) ? 1 : 0);
        if (result != 1)
            violated("start on a free, ticked strip was refused");
        // The session's first wait counts from here (start's opening QUIT goes
        // to a closed connection).
        socket->lastSentAt = theClock->now();
    };

    QObject::connect(&session, &PopSession::finished, [&] {
        ++dones;
        if (dones > started)
            violated("a session did not end with exactly one finished");
        if (session.isRunning() || !session.SessionClosed)
            violated("a session reads open in its own finished");
        if (socket->State() != 0)
            violated("the socket was left open after the session");
        if (theClock->hasTimers())
            violated("a timer outlived its session");
        // Only a normal end (its last command a QUIT after the opening one)
        // and stop() leave the status line empty; a failure must say so.
        const bool normalEnd = socket->lastCommand == "QUIT\r\n" && socket->sent - sentAtStart > 1;
        if (!stopped && !normalEnd && session.statusText().isEmpty())
            violated("a failed session left an empty status line");
        if (socket->trace)
            std::fprintf(stderr, "%lld finished %d: status \"%s\", badge \"%s\", records %d\n",
                static_cast<long long>(theClock->now()), dones, qPrintable(session.statusText()),
                qPrintable(QString::number(session.count())), int(session.Messages.size()));
        checkRecords(session);
        if (session.TotalMails < 0)
            violated("a negative message count was accepted");
        socket->sendForbidden = true;
        if (restartFromDone && started == 1)
            start();
    });

    for (int run = 0; run < sessions; ++run) {
        if (started <= run)
            start();
        while (session.isRunning()) {
            if (input.exhausted()) {
                if (settleDerivations())
                    continue;
                if (config.ServerTimeout <= 0) {
                    const int before = dones;
                    socket->hangUp();
                    // (Its finished may have started the next session.)
                    if (dones == before)
                        violated("a session outlived its server");
                } else if (!theClock->fireNext()) {
                    violated("a session waits with no timer");
                }
                continue;
            }
            const uint8_t code = input.next();
            switch (code) {
            case 0xFB:
                settleDerivations();
                theClock->advance((qint64(input.next()) + 1) * 100);
                break;
            case 0xFC: {
                const int before = dones;
                if ((session.start(config) ? 1 : 0) != 0)
                    violated("a start on a running session was not refused");
                if (dones != before)
                    violated("a refused start raised finished");
                break;
            }
            case 0xFD:
                stopped = true;
                session.stop();
                if (session.isRunning() && started == dones)
                    violated("stop() left the session running");
                break;
            case 0xFE:
                socket->hangUp();
                break;
            case 0xFF:
                socket->fail();
                break;
            case 0xFA:
                // While a handshake is under way it succeeds; else data.
                if (socket->finishHandshake())
                    break;
                [[fallthrough]];
            default: {
                const QByteArray bytes = input.take(code);
                if (!bytes.isEmpty() && session.isRunning() && socket->State() != 0)
                    lastArrivalAt = theClock->now();
                const QString statusBefore = session.statusText();
                socket->arrive(bytes);
                if (session.statusText() != statusBefore)
                    lastProgressAt = theClock->now();
                break;
            }
            }
            // Every wait is bounded, and by no more than its bounds.
            if (session.isRunning() && idleBound > 0) {
                if (!theClock->hasTimers())
                    violated("a session waits with no timer");
                const qint64 replySince = std::max(lastProgressAt, socket->lastSentAt);
                const qint64 quietSince = std::max(lastArrivalAt, replySince);
                if (theClock->now() - quietSince > idleBound)
                    violated("a silence outlived the idle bound");
                if (theClock->now() - replySince > replyBound)
                    violated("a reply outlived its bound");
            }
        }
        if (dones != started)
            violated("a session did not end with exactly one finished");
    }
    settleDerivations();
    return 0;
}
