// Feeds arbitrary byte chunks to an ImapSession through a fake socket, so the
// response parser, every step of a check, the deletes, STARTTLS and push see
// whatever a broken server could send. No event loop runs: the harness
// raises the socket's signals itself, and an event dispatcher of its own
// keeps a clock that moves only when the input says so (as fuzz_popsession).
//
// Input: two bytes of set-up, then records. Set-up byte 0 picks the job
// (bits 0-1: Get Headers, Del this mail, DEL ALL, none); bit 2 keeps push on
// (a good "Get Headers" goes on watching); bit 3 takes an IPv6 server name,
// bit 5 an unusable one (the check ends inside start); bit 4 sets no time limit
// (ServerTimeout 0, else 1 s); bit 7 protects the connection: TLS from the
// first byte, or STARTTLS when bit 7 of byte 1 is set too; bit 6 runs a second
// check on the same session when the first has ended. Byte 1 is the number of
// preview lines and the message number to delete (bits 0-2); its bit 6 makes
// the session's caps small enough for an input to pass them (values per
// response, messages per check, responses and bytes per IDLE). Each record
// starts with a byte:
//   0..0xFA  that many bytes follow, delivered as one data arrival; 0xFA
//            while a TLS handshake is under way: the handshake succeeds
//   0xFB     time passes: (the next byte + 1) tenths of a second
//   0xFC     start() while a check runs (it must be refused)
//   0xFD     stop()
//   0xFE     the server hangs up
//   0xFF     a socket error
// When the input runs out, a watching session is stopped, and a running check
// is left to its timers (with no time limit the server hangs up instead).
//
// Besides the sanitizers, a run aborts when the session breaks its contract:
// not exactly one finished per check, a command after finished on a closed session,
// a check that reads running in its own finished, a socket or timer left behind
// by a check that does not go on watching, a wait with no timer, a silence
// longer than the idle bound or a reply longer than its bound, a login sent
// before encryption on a protected connection, a command during the
// handshake, the password sent twice on one connection, a failure shown as
// an empty status line, a record not shaped as a TOP reply, a count that
// disagrees with the records, SEARCH numbers kept beyond the cap or while no
// SEARCH is out, an IDLE that took more bytes than a reply may hold, or a
// response under way during IDLE (or any command of push) that outlived the
// bounds of a reply.
#include "fuzzsocket.h"
#include "imapsession.h"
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

const char *const FuzzTargetName = "fuzz_imapsession";

namespace {

void checkRecords(const ImapSession &session)
{
    for (qsizetype i = 0; i < session.Messages.size(); ++i) {
        const MailHeader &record = session.Messages[i];
        if (i == 0) {
            if (!record.Body.isEmpty())
                violated("slot 0 was filled");
            continue;
        }
        if (!record.Body.startsWith("+OK\r\n") || !record.Body.endsWith("\r\n.\r\n"))
            violated("a record is not shaped as a TOP reply");
        if (!record.Uid.contains('.'))
            violated("a record without its uidvalidity.uid id");
        for (const QString &field : { record.From(), record.Subject(), record.Date() }) {
            if (field.contains(QLatin1String("\r\n")))
                violated("a header field runs past its line end");
        }
    }
    if (session.headersFetched()) {
        if (session.fetchedIds().size() != std::max<qsizetype>(1, session.Messages.size()))
            violated("the ids disagree with the records");
        if (session.TotalMails != session.Messages.size() - 1)
            violated("the count disagrees with the records");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "fuzz_imapsession";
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
    const int checks = (setup & 0x40) ? 2 : 1;

    SessionConfig config;
    constexpr MailJob Jobs[]
        = { MailJob::GetHeaders, MailJob::DeleteOne, MailJob::DeleteAll, MailJob::CountOnly };
    config.job = Jobs[setup & 3];
    config.deleteNumber = config.job == MailJob::DeleteOne ? int(number % 8) : 0;

    auto *socket = new FuzzSocket;
    socket->isLogin
        = [](const QByteArray &data) { return data.contains(" LOGIN ") || data.contains(" AUTHENTICATE "); };
    socket->isSignIn
        = [](const QByteArray &data) { return data.contains(" LOGIN ") || data.contains(" AUTHENTICATE "); };
    socket->sendToClosedAllowed = true;
    // FUZZ_IMAPSESSION_TRACE=1 shows what the session sent, to read a finding.
    socket->trace = std::getenv("FUZZ_IMAPSESSION_TRACE") != nullptr;
    {
        ImapSession session(socket);
        if (setup & 0x20)
            config.ServerName = QStringLiteral("imap.example.org:0"); // ends the check inside start
        else if (setup & 8)
            config.ServerName = QStringLiteral("[::1]:143");
        else
            config.ServerName = QStringLiteral("imap.example.org");
        config.UserName = QStringLiteral("user");
        config.Password = QStringLiteral("secret");
        config.Lines2Preview = qint16(number % 8);
        config.ServerTimeout = (setup & 0x10) ? 0 : 1;
        config.Push = (setup & 4) != 0;
        if (setup & 0x80)
            config.security = (number & 0x80) ? Security::StartTls : Security::Tls;
        socket->secure = config.security != Security::None;
        if (number & 0x40) {
            ImapSession::Limits small;
            small.values = 24;
            small.messages = 6;
            small.idleResponses = 4;
            small.idleBytes = 512;
            session.setLimits(small);
        }
        const ImapSession::Limits limits = session.limits();
        const qint64 idleBound = qint64(config.ServerTimeout) * 1000;
        const qint64 replyBound = idleBound * ImapSession::ReplyBoundFactor;

        int started = 0;
        int dones = 0;
        bool stopped = false;
        qint64 lastArrivalAt = 0;
        // What the harness sees of the current IDLE: bytes that came while
        // it lasted, and since when a response is under way in it.
        qsizetype idleBytes = 0;
        qint64 partialSince = -1;
        const auto idling
            = [&] { return session.isWatching() && session.step() == ImapSession::Step::Idling; };

        QObject::connect(&session, &ImapSession::finished, [&] {
            ++dones;
            if (dones > started)
                violated("a check did not end with exactly one finished");
            if (session.isRunning())
                violated("a check reads running in its own finished");
            if (!session.isWatching()) {
                if (socket->State() != 0)
                    violated("the socket was left open after the check");
                if (theClock->hasTimers())
                    violated("a timer outlived its check");
                const bool normalEnd = socket->lastCommand.endsWith(" LOGOUT\r\n");
                if (!stopped && !normalEnd && session.statusText().isEmpty())
                    violated("a failed check left an empty status line");
            }
            if (socket->trace)
                std::fprintf(stderr, "%lld finished %d: status \"%s\", badge \"%s\", records %d\n",
                    static_cast<long long>(theClock->now()), dones, qPrintable(session.statusText()),
                    qPrintable(QString::number(session.count())), int(session.Messages.size()));
            checkRecords(session);
            if (session.TotalMails < 0)
                violated("a negative message count was accepted");
            socket->sendForbidden = !session.isWatching();
        });
        QObject::connect(&session, &ImapSession::changed, [&] { checkRecords(session); });
        QObject::connect(&session, &ImapSession::pushLost, [&] {
            if (socket->trace)
                std::fprintf(stderr, "%lld push lost: \"%s\"\n", static_cast<long long>(theClock->now()),
                    qPrintable(session.statusText()));
        });

        for (int run = 0; run < checks; ++run) {
            socket->sendForbidden = false;
            stopped = false;
            lastArrivalAt = theClock->now();
            ++started;
            if ((session.start(config) ? 1 : 0) != 1)
                violated("start on a free, ticked strip was refused");
            socket->lastSentAt = theClock->now();
            while (session.isRunning() || session.isWatching()) {
                if (input.exhausted()) {
                    if (settleDerivations())
                        continue;
                    if (session.isWatching() && !session.isRunning()) {
                        session.stopPush();
                        if (session.isWatching() || theClock->hasTimers())
                            violated("stopPush left push going");
                        break;
                    }
                    if (config.ServerTimeout <= 0) {
                        const int before = dones;
                        socket->hangUp();
                        if (dones == before && session.isRunning())
                            violated("a check outlived its server");
                    } else if (!theClock->fireNext()) {
                        violated("a check waits with no timer when the input has run out");
                    }
                    continue;
                }
                const uint8_t code = input.next();
                const bool idlingBefore = idling();
                const int sentBefore = socket->sent;
                switch (code) {
                case 0xFB:
                    settleDerivations();
                    theClock->advance((qint64(input.next()) + 1) * 100);
                    break;
                case 0xFC: {
                    if (!session.isRunning())
                        break;
                    const int before = dones;
                    if ((session.start(config) ? 1 : 0) != 0)
                        violated("a start on a running check was not refused");
                    if (dones != before)
                        violated("a refused start raised finished");
                    break;
                }
                case 0xFD: {
                    stopped = true;
                    const int before = dones;
                    // A finished with no check running answers stop() alone.
                    if (!session.isRunning())
                        ++started;
                    session.stop();
                    if (session.isRunning() || session.isWatching())
                        violated("stop() left the session going");
                    if (dones != before + 1)
                        violated("stop() raised other than one finished");
                    break;
                }
                case 0xFE:
                    socket->hangUp();
                    break;
                case 0xFF:
                    socket->fail();
                    break;
                case 0xFA:
                    if (socket->finishHandshake())
                        break;
                    [[fallthrough]];
                default: {
                    const QByteArray bytes = input.take(code);
                    if (!bytes.isEmpty() && socket->State() != 0)
                        lastArrivalAt = theClock->now();
                    socket->arrive(bytes);
                    // A command sent means IDLE was left, perhaps begun again.
                    if (idlingBefore && idling() && socket->sent == sentBefore)
                        idleBytes += bytes.size();
                    else
                        idleBytes = 0;
                    break;
                }
                }
                if (!idling() || socket->sent != sentBefore) {
                    idleBytes = 0;
                    partialSince = -1;
                }
                if (idling() && idleBytes > limits.idleBytes)
                    violated("an IDLE took more bytes than a reply may hold");
                const bool partial = idling() && session.bytesPending() > 0;
                if (!partial)
                    partialSince = -1;
                else if (partialSince < 0)
                    partialSince = lastArrivalAt;
                const ImapSession::Step step = session.step();
                const bool searching = step == ImapSession::Step::Search
                    || step == ImapSession::Step::SearchUid || step == ImapSession::Step::SearchDeleted;
                if (session.searchResultsHeld() > limits.messages)
                    violated("a SEARCH kept more numbers than a check takes");
                if (!searching && session.searchResultsHeld() > 0)
                    violated("SEARCH numbers kept while no SEARCH was out");
                // Every wait of a check is bounded, and by no more than its
                // bounds; so is every command of push, and a response under way
                // while IDLE waits for news.
                const bool awaiting = session.isRunning()
                    || (session.isWatching() && step != ImapSession::Step::Idle
                        && (step != ImapSession::Step::Idling || partial));
                if (awaiting && idleBound > 0) {
                    if (!theClock->hasTimers())
                        violated("a check waits with no timer");
                    const qint64 replyStart = partial ? partialSince : socket->lastSentAt;
                    const qint64 quietSince = std::max(lastArrivalAt, replyStart);
                    if (theClock->now() - quietSince > idleBound)
                        violated("a silence outlived the idle bound");
                    if (theClock->now() - replyStart > replyBound)
                        violated("a reply outlived its bound");
                }
            }
            if (dones != started)
                violated("a check did not end with exactly one finished");
        }
    }
    settleDerivations();
    if (theClock->hasTimers())
        violated("a timer outlived its session");
    return 0;
}
