// Every step of a session meets every kind of server fault: the session must
// end with exactly one Done and a clear status line, send nothing after the
// fault, and leave the strip ready for the next check. The steps of a secure
// start (the greeting under TLS, CAPA, STLS, the login after it) meet them
// too, and none of those faults may lead to a login in clear.

#include "imapsession.h"
#include "popsession.h"
#include "privatehome.h"
#include "scriptedserver.h"
#include "sessionrecorder.h"
#include "testcerts.h"

#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTest>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

using RecordingStrip = SessionRecorder;

enum class Job { Headers, DeleteAll };
enum class Fault { HangUp, Reset, Stall, Garbage, Error, TooLarge };

/// One command of a session and the steps of its healthy reply.
struct Exchange
{
    QByteArray command; // empty for the greeting
    QList<QByteArray> reply;
};

QByteArray topReply(int i)
{
    const QByteArray n = QByteArray::number(i);
    return "+OK\r\nFrom: Sender " + n + "\r\nSubject: Subject " + n + "\r\nDate: Day " + n
        + "\r\n\r\nbody\r\n.\r\n";
}

// Exchanges 0 to 5 are the greeting, CAPA before the login, USER, PASS,
// CAPA and STAT; "Get Headers" then lists the ids (6) before its TOPs.
constexpr int PreCapaStep = 1;
constexpr int CapaStep = 4;
constexpr int StatStep = 5;
constexpr int UidlStep = 6;

QList<Exchange> session(Job job)
{
    QList<Exchange> exchanges { { {}, { "S: +OK ready" } }, { "CAPA", { "R: +OK\r\nUSER\r\n.\r\n" } },
        { "USER ann", { "S: +OK" } }, { "PASS secret", { "S: +OK" } },
        { "CAPA", { "R: +OK\r\nTOP\r\nUIDL\r\n.\r\n" } }, { "STAT", { "S: +OK 2 200" } } };
    if (job == Job::Headers) {
        exchanges << Exchange { "UIDL", { "R: +OK\r\n1 u1\r\n2 u2\r\n.\r\n" } }
                  << Exchange { "TOP 1 2", { "R: " + topReply(1) } }
                  << Exchange { "TOP 2 2", { "R: " + topReply(2) } };
    } else {
        exchanges << Exchange { "DELE 1", { "S: +OK" } } << Exchange { "DELE 2", { "S: +OK" } };
    }
    exchanges << Exchange { "QUIT", { "S: +OK bye", "hangup" } };
    return exchanges;
}

QStringList commands(const QList<Exchange> &exchanges, qsizetype upTo)
{
    QStringList lines;
    for (qsizetype i = 0; i <= upTo && i < exchanges.size(); ++i) {
        if (!exchanges.at(i).command.isEmpty())
            lines << QString::fromLatin1(exchanges.at(i).command);
    }
    return lines;
}

QList<QByteArray> script(
    const QList<Exchange> &exchanges, qsizetype faultAt, const QList<QByteArray> &fault, bool goesOn)
{
    QList<QByteArray> steps;
    for (qsizetype i = 0; i < exchanges.size(); ++i) {
        if (!exchanges.at(i).command.isEmpty())
            steps << "C: " + exchanges.at(i).command;
        if (i != faultAt) {
            steps += exchanges.at(i).reply;
            continue;
        }
        steps += fault;
        if (!goesOn) {
            steps << "stall";
            break;
        }
    }
    return steps;
}

// The bound on one reply in these rows, set on each session: passed with a
// few kilobytes, so that no row waits on bulk I/O.
constexpr qsizetype ReplyBound = 4 * 1024;

/// Whether a scenario stays within a few kilobytes.
bool isSmall(const QList<QByteArray> &steps)
{
    qsizetype bytes = 0;
    for (const QByteArray &step : steps)
        bytes += step.size();
    return bytes <= 4 * ReplyBound;
}

// A reply past the session's bound: a TOP reply whose lines go on and on,
// or a status line whose rest alone is beyond it (its head comes first, as
// an arrival of its own).
QList<QByteArray> tooLarge(bool multiLine)
{
    static const QByteArray filler = [] {
        QByteArray lines;
        const QByteArray line = QByteArray(1022, 'x') + "\r\n";
        while (lines.size() <= ReplyBound)
            lines += line;
        return lines;
    }();
    if (multiLine)
        return { "R: +OK\r\n" + filler + ".\r\n" };
    return { "R: +OK 2 ", "R: " + QByteArray(ReplyBound + 1, 'x') + "\r\n" };
}

} // namespace

class TestFaultMatrix : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void faults_data();
    void faults();
    void secureFaults_data();
    void secureFaults();
    void imapFaults_data();
    void imapFaults();

private:
    TestCertificates m_certs;
    QSslConfiguration m_previousTrust;
    bool m_haveCerts = false;
};

void TestFaultMatrix::initTestCase()
{
    // Only the secure rows need certificates; without openssl they skip.
    m_haveCerts = m_certs.create();
    if (m_haveCerts)
        m_previousTrust = m_certs.trustCa();
    else if (!m_certs.isUnavailable())
        QFAIL(qPrintable(m_certs.errorString()));
}

void TestFaultMatrix::cleanupTestCase()
{
    if (m_haveCerts)
        TestCertificates::restoreTrust(m_previousTrust);
}

void TestFaultMatrix::faults_data()
{
    QTest::addColumn<int>("job");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("fault");

    struct Step
    {
        const char *name;
        Job job;
        int index;
    };
    const Step steps[]
        = { { "greeting", Job::Headers, 0 }, { "CAPA before login", Job::Headers, PreCapaStep },
              { "USER", Job::Headers, 2 }, { "PASS", Job::Headers, 3 }, { "CAPA", Job::Headers, CapaStep },
              { "STAT", Job::Headers, StatStep }, { "UIDL", Job::Headers, UidlStep },
              { "TOP 1", Job::Headers, UidlStep + 1 }, { "TOP 2", Job::Headers, UidlStep + 2 },
              { "DELE 1", Job::DeleteAll, StatStep + 1 }, { "DELE 2", Job::DeleteAll, StatStep + 2 },
              { "QUIT", Job::Headers, UidlStep + 3 }, { "QUIT after DELE", Job::DeleteAll, StatStep + 3 } };
    const std::pair<const char *, Fault> faults[]
        = { { "hang-up", Fault::HangUp }, { "reset", Fault::Reset }, { "stall", Fault::Stall },
              { "garbage", Fault::Garbage }, { "-ERR", Fault::Error }, { "too large", Fault::TooLarge } };
    for (const Step &s : steps) {
        for (const auto &[faultName, fault] : faults)
            QTest::addRow("%s: %s", s.name, faultName) << int(s.job) << s.index << int(fault);
    }
}

void TestFaultMatrix::faults()
{
    QFETCH(int, job);
    QFETCH(int, step);
    QFETCH(int, fault);
    const Job theJob = Job(job);
    const Fault theFault = Fault(fault);
    const QList<Exchange> exchanges = session(theJob);
    const bool isQuit = step == exchanges.size() - 1;
    const bool isUidl = theJob == Job::Headers && step == UidlStep;
    // The first exchange of the job after STAT (and UIDL).
    const int firstOfJob = theJob == Job::Headers ? UidlStep + 1 : StatStep + 1;
    const bool isTop = theJob == Job::Headers && (step == UidlStep + 1 || step == UidlStep + 2);
    const bool isDele = theJob == Job::DeleteAll && (step == StatStep + 1 || step == StatStep + 2);
    const bool isStat = step == StatStep;
    const bool isCapa = step == CapaStep || step == PreCapaStep;
    // Deletes take effect only once the server confirms QUIT.
    const QString closedEarly
        = QStringLiteral("Server closed before confirming; deletions may not have happened");
    const QString quitHangUp = theJob == Job::DeleteAll ? closedEarly : QString();

    // What the server does at the step, and whether the session should go
    // on from there as if nothing had happened.
    QList<QByteArray> faultSteps;
    bool goesOn = false;
    // The step whose reply the session breaks off in.
    int endsAt = step;
    QString wantStatus;
    QStringList altStatus;
    switch (theFault) {
    case Fault::HangUp:
        faultSteps = { "hangup" };
        // A hang-up after QUIT is how a session ends anyway, unless it had
        // deletes to confirm.
        wantStatus = isQuit ? quitHangUp : QStringLiteral("Connection closed by server");
        break;
    case Fault::Reset:
        faultSteps = { "reset" };
        wantStatus = isQuit ? quitHangUp : QStringLiteral("Connection closed by server");
        if (step == 0) {
            // A reset that races the connect may reach the client as a
            // refused connection, after one more attempt by the socket.
            altStatus << QStringLiteral("Connection refused");
        }
        break;
    case Fault::Stall:
        faultSteps = { "stall" };
        wantStatus = QStringLiteral("No answer from server");
        break;
    case Fault::Garbage:
        faultSteps = { "garbage" };
        wantStatus = QStringLiteral("Unexpected reply: ")
            + QString::fromLatin1(FakePopServer::garbageBytes()).chopped(2);
        break;
    case Fault::Error:
        faultSteps = { "S: -ERR fault" };
        // A refused CAPA lists nothing (before the login: the password goes
        // with USER and PASS), a refused UIDL leaves the account
        // without ids, a refused TOP its record with the refusal; a refused
        // DELE or QUIT ends nothing early but shows its reason.
        goesOn = isCapa || isUidl || isTop || isDele || isQuit;
        if (step == 2 || step == 3)
            wantStatus = QStringLiteral("Login failured!");
        else if (isDele || isQuit)
            wantStatus = QStringLiteral("-ERR fault");
        else if (!goesOn)
            wantStatus = QStringLiteral("-ERR fault\r\n");
        break;
    case Fault::TooLarge:
        faultSteps = tooLarge(isTop || isUidl || isCapa);
        // A status-line reply is taken on its first three characters and
        // the rest of its line is dropped as it comes, but every byte counts
        // against the bound of the reply awaited meanwhile: the next command's
        // reply breaks off. After QUIT nothing is awaited any more. TOP
        // replies are kept, and STAT waits for its whole line, since it
        // reads the count.
        goesOn = isQuit;
        if (!isTop && !isUidl && !isStat && !isQuit && !isCapa)
            endsAt = step + 1;
        if (!goesOn)
            wantStatus = QStringLiteral("Reply too large");
        break;
    }
    if (goesOn && isQuit)
        faultSteps << "hangup";

    RecordingStrip strip;
    FakePopServer server;
    QVERIFY(server.listen());
    PopSession popSession;
    strip.listen(&popSession);
    popSession.setMaxReplyBytes(ReplyBound);
    QSignalSpy done(&popSession, &PopSession::finished);
    server.watchClient(popSession.socket());
    strip.config.ServerName = server.serverName();
    strip.config.UserName = QStringLiteral("ann");
    strip.config.Password = QStringLiteral("secret");
    strip.config.Lines2Preview = 2;
    strip.config.ServerTimeout = theFault == Fault::Stall ? 1 : 10;
    strip.get = theJob == Job::Headers;
    strip.delAll = theJob == Job::DeleteAll;
    const QList<QByteArray> steps = script(exchanges, step, faultSteps, goesOn);
    QVERIFY(isSmall(steps));
    server.addScenario(steps);
    if (!altStatus.isEmpty())
        server.addScenario(steps);

    QCOMPARE(strip.go(popSession), 1);
    QVERIFY(QTest::qWaitFor([&] { return done.count() > 0; }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return server.clientClosed(); }, 5000));

    QCOMPARE(done.count(), 1);
    QVERIFY(!popSession.isRunning());
    // Logged in once PASS was accepted.
    QCOMPARE(popSession.loggedIn(), endsAt >= CapaStep || goesOn);
    if (altStatus.isEmpty() || strip.info == wantStatus)
        QCOMPARE(strip.info, wantStatus);
    else
        QVERIFY2(altStatus.contains(strip.info), qPrintable(strip.info));
    QVERIFY(popSession.SessionClosed);
    // Exactly the commands up to the fault, or the whole session where the
    // fault does not end it; the socket's own retry may add a connection
    // that never got as far as a command.
    const int connection = server.connectionCount() - 1;
    QCOMPARE(server.clientLines(connection), commands(exchanges, goesOn ? exchanges.size() : endsAt));
    QCOMPARE(server.clientLines().size(), server.clientLines(connection).size());
    if (altStatus.isEmpty())
        QCOMPARE(server.connectionCount(), 1);

    // The badge changes only once STAT was accepted, and then per DELE.
    QStringList wantBadges;
    const bool statAccepted = endsAt > StatStep || goesOn;
    if (statAccepted)
        wantBadges << QStringLiteral("2");
    if (step == StatStep && theFault == Fault::Error)
        wantBadges << QString();
    int wantTotal = statAccepted ? 2 : 0;
    if (theJob == Job::DeleteAll) {
        const int delesDone = goesOn || isQuit ? 2 : qMax(0, endsAt - (StatStep + 1));
        // A refused DELE lowers no badge.
        int deleted = 0;
        for (int i = 1; i <= delesDone && statAccepted; ++i) {
            if (!(theFault == Fault::Error && step == StatStep + i))
                wantBadges << QString::number(2 - ++deleted);
        }
        // Deletes take effect only with "+OK" to QUIT: a session that ends
        // without it shows the count as STAT found it again. Once confirmed,
        // the count is what is left.
        const bool quitConfirmed = goesOn && !(isQuit && theFault == Fault::Error);
        if (quitConfirmed)
            wantTotal = 2 - deleted;
        else if (deleted > 0)
            wantBadges << QStringLiteral("2");
    }
    QCOMPARE(strip.badges, wantBadges);
    QCOMPARE(popSession.TotalMails, qint16(wantTotal));

    if (theJob == Job::Headers) {
        if (isTop && !goesOn) {
            // The record of the failed TOP exists and stays empty.
            QCOMPARE(popSession.Messages.size(), step - UidlStep + 1);
            QCOMPARE(popSession.Messages.last().Body, QByteArray());
        } else if (endsAt >= firstOfJob || goesOn) {
            QCOMPARE(popSession.Messages.size(), 3);
            const bool noIds = isUidl && theFault == Fault::Error;
            for (int i = 1; i <= 2; ++i) {
                const bool refused = goesOn && isTop && i == step - UidlStep;
                QCOMPARE(popSession.Messages[i].Uid, noIds ? QByteArray() : "u" + QByteArray::number(i));
                QCOMPARE(popSession.Messages[i].Body, refused ? QByteArray("-ERR fault\r\n") : topReply(i));
                QCOMPARE(popSession.Messages[i].Subject().trimmed(),
                    refused ? QString() : QStringLiteral("Subject %1").arg(i));
            }
        } else {
            QVERIFY(popSession.Messages.isEmpty());
        }
    }

    // The same strip checks again against a healthy server.
    server.clearScenarios();
    const QList<Exchange> healthy = session(Job::Headers);
    server.addScenario(script(healthy, -1, {}, true));
    strip.get = true;
    strip.delAll = false;
    strip.config.ServerTimeout = 10;
    const int before = server.connectionCount();
    QCOMPARE(strip.go(popSession), 1);
    QVERIFY(QTest::qWaitFor([&] { return done.count() > 1; }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return server.clientClosed(); }, 5000));
    QCOMPARE(server.connectionCount(), before + 1);
    QCOMPARE(server.clientLines(before), commands(healthy, healthy.size()));
    QCOMPARE(done.count(), 2);
    QCOMPARE(strip.info, QString());
    QVERIFY(popSession.loggedIn());
    QCOMPARE(popSession.Messages.size(), 3);
    QCOMPARE(popSession.Messages[2].Body, topReply(2));
    QVERIFY(server.scenarioFinished());
}

namespace {

/// A count-only check (STAT, QUIT) started under `security`: the steps of
/// the secure start, the login inside TLS, and what follows it.
QList<Exchange> secureSession(Security security)
{
    QList<Exchange> exchanges { { {}, { "S: +OK ready" } } };
    if (security == Security::StartTls) {
        exchanges << Exchange { "CAPA", { "R: +OK\r\nUSER\r\nSTLS\r\n.\r\n" } }
                  << Exchange { "STLS", { "S: +OK", "starttls" } };
    }
    // Capabilities are asked inside TLS before the login, and again once
    // logged in.
    exchanges << Exchange { "CAPA", { "R: +OK\r\nUSER\r\n.\r\n" } } << Exchange { "USER ann", { "S: +OK" } }
              << Exchange { "PASS secret", { "S: +OK" } }
              << Exchange { "CAPA", { "R: +OK\r\nUSER\r\nLOGIN-DELAY 60\r\n.\r\n" } }
              << Exchange { "STAT", { "S: +OK 2 200" } } << Exchange { "QUIT", { "S: +OK bye", "hangup" } };
    return exchanges;
}

qsizetype indexOfCommand(const QList<Exchange> &exchanges, const QByteArray &command)
{
    for (qsizetype i = 0; i < exchanges.size(); ++i) {
        if (exchanges.at(i).command == command)
            return i;
    }
    return -1;
}

} // namespace

void TestFaultMatrix::secureFaults_data()
{
    QTest::addColumn<Security>("security");
    QTest::addColumn<QByteArray>("command"); // empty: the greeting
    QTest::addColumn<int>("fault");

    const struct
    {
        const char *name;
        Security security;
        QByteArray command;
    } steps[] = { { "greeting under TLS", Security::Tls, {} },
        { "USER under TLS", Security::Tls, "USER ann" }, { "CAPA", Security::StartTls, "CAPA" },
        { "STLS", Security::StartTls, "STLS" }, { "USER after STLS", Security::StartTls, "USER ann" },
        { "PASS after STLS", Security::StartTls, "PASS secret" } };
    const std::pair<const char *, Fault> faults[]
        = { { "hang-up", Fault::HangUp }, { "reset", Fault::Reset }, { "stall", Fault::Stall },
              { "garbage", Fault::Garbage }, { "-ERR", Fault::Error }, { "too large", Fault::TooLarge } };
    for (const auto &s : steps) {
        for (const auto &[faultName, fault] : faults)
            QTest::addRow("%s: %s", s.name, faultName) << s.security << s.command << int(fault);
    }
}

void TestFaultMatrix::secureFaults()
{
    QFETCH(Security, security);
    QFETCH(QByteArray, command);
    QFETCH(int, fault);
    if (!m_haveCerts)
        QSKIP(qPrintable(m_certs.errorString()));
    const Fault theFault = Fault(fault);
    const QList<Exchange> exchanges = secureSession(security);
    const qsizetype step = indexOfCommand(exchanges, command);
    QVERIFY(step >= 0);
    const qsizetype pass = indexOfCommand(exchanges, "PASS secret");
    const bool isCapa = command == "CAPA";
    const bool isStls = command == "STLS";

    QList<QByteArray> faultSteps;
    // The step whose reply the session breaks off in.
    qsizetype endsAt = step;
    // The session logs out politely: the server's refusal is no broken link.
    bool quits = false;
    QString wantStatus;
    switch (theFault) {
    case Fault::HangUp:
        faultSteps = { "hangup" };
        wantStatus = QStringLiteral("Connection closed by server");
        break;
    case Fault::Reset:
        faultSteps = { "reset" };
        wantStatus = QStringLiteral("Connection closed by server");
        break;
    case Fault::Stall:
        faultSteps = { "stall" };
        wantStatus = QStringLiteral("No answer from server");
        break;
    case Fault::Garbage:
        faultSteps = { "garbage" };
        wantStatus = QStringLiteral("Unexpected reply: ")
            + QString::fromLatin1(FakePopServer::garbageBytes()).chopped(2);
        break;
    case Fault::Error:
        faultSteps = { "S: -ERR fault" };
        if (isCapa) {
            quits = true;
            wantStatus = QStringLiteral("Server offers no STARTTLS");
        } else if (isStls) {
            quits = true;
            wantStatus = QStringLiteral("-ERR fault");
        } else if (command.isEmpty()) {
            wantStatus = QStringLiteral("-ERR fault\r\n");
        } else {
            wantStatus = QStringLiteral("Login failured!");
        }
        break;
    case Fault::TooLarge:
        // CAPA waits for its "." line and STLS for its whole line; the
        // others are taken on their head, and the rest of the line counts
        // against the next reply.
        faultSteps = tooLarge(isCapa);
        if (!isCapa && !isStls)
            endsAt = step + 1;
        wantStatus = QStringLiteral("Reply too large");
        break;
    }

    QList<QByteArray> steps;
    for (qsizetype i = 0; i < step; ++i) {
        if (!exchanges.at(i).command.isEmpty())
            steps << "C: " + exchanges.at(i).command;
        steps += exchanges.at(i).reply;
    }
    if (!command.isEmpty())
        steps << "C: " + command;
    steps += faultSteps;
    if (quits)
        steps << "C: QUIT"
              << "S: +OK bye"
              << "hangup";
    else
        steps << "stall";

    RecordingStrip strip;
    strip.get = false; // count only: the secure start is what is under test
    FakePopServer server;
    QVERIFY(server.listen());
    QVERIFY(server.setTlsCertificate(m_certs.certPath(TestCertificates::Kind::Localhost),
        m_certs.keyPath(TestCertificates::Kind::Localhost)));
    server.setImplicitTls(security == Security::Tls);
    PopSession popSession;
    strip.listen(&popSession);
    popSession.setMaxReplyBytes(ReplyBound);
    QSignalSpy done(&popSession, &PopSession::finished);
    server.watchClient(popSession.socket());
    strip.config.ServerName = server.serverName();
    strip.config.UserName = QStringLiteral("ann");
    strip.config.Password = QStringLiteral("secret");
    strip.config.ServerTimeout = theFault == Fault::Stall ? 1 : 10;
    strip.config.security = security;
    QVERIFY(isSmall(steps));
    server.addScenario(steps);

    QCOMPARE(strip.go(popSession), 1);
    QVERIFY(QTest::qWaitFor([&] { return done.count() > 0; }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return server.clientClosed(); }, 5000));

    QCOMPARE(done.count(), 1);
    QCOMPARE(strip.info, wantStatus);
    QVERIFY(!popSession.isRunning());
    QVERIFY(popSession.SessionClosed);
    QCOMPARE(popSession.loggedIn(), endsAt > pass);
    QStringList wantLines = commands(exchanges, endsAt);
    if (quits)
        wantLines << QStringLiteral("QUIT");
    QCOMPARE(server.clientLines(), wantLines);
    QCOMPARE(server.connectionCount(), 1);
    // Never a login in clear: a fault before the go-ahead ends it all.
    if (security == Security::StartTls && step <= indexOfCommand(exchanges, "STLS"))
        QVERIFY(!server.clientLines().contains(QStringLiteral("USER ann")));
    QVERIFY(popSession.refusedCertificate().isEmpty());
    QCOMPARE(strip.badges, endsAt > indexOfCommand(exchanges, "STAT") ? QStringList { "2" } : QStringList());

    // The same strip checks again against a healthy server.
    server.clearScenarios();
    QList<QByteArray> healthy;
    for (const Exchange &exchange : exchanges) {
        if (!exchange.command.isEmpty())
            healthy << "C: " + exchange.command;
        healthy += exchange.reply;
    }
    server.addScenario(healthy);
    strip.config.ServerTimeout = 10;
    QCOMPARE(strip.go(popSession), 1);
    QVERIFY(QTest::qWaitFor([&] { return done.count() > 1; }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return server.clientClosed(); }, 5000));
    QCOMPARE(done.count(), 2);
    QCOMPARE(server.connectionCount(), 2);
    QCOMPARE(server.clientLines(1), commands(exchanges, exchanges.size()));
    QCOMPARE(server.mismatches(), QStringList());
    QCOMPARE(strip.info, QString());
    QVERIFY(popSession.loggedIn());
    QCOMPARE(popSession.TotalMails, qint16(2));
    // Read inside TLS, once logged in.
    QCOMPARE(popSession.loginDelay(), 60);
    QVERIFY(server.scenarioFinished());
}

namespace {

enum class ImapFault { HangUp, Reset, Stall, Garbage, No, Bad, TooLarge };

QByteArray imapHeader(int uid)
{
    const QByteArray n = QByteArray::number(uid);
    return "From: Sender " + n + "\r\nSubject: Subject " + n + "\r\n\r\n";
}

/// An IMAP check of two unseen messages (UIDs 4 and 9): the greeting, then
/// one exchange per command; "$tag" stands for the command's tag.
QList<Exchange> imapSession(Job job)
{
    QList<Exchange> exchanges { { {}, { "S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready" } },
        { "$tag LOGIN \"ann\" \"secret\"", { "S: $tag OK [CAPABILITY IMAP4rev1 UIDPLUS] in" } } };
    const QList<QByteArray> opened { "S: * 2 EXISTS", "S: * OK [UIDVALIDITY 7] ok", "S: $tag OK done" };
    const Exchange search { "$tag UID SEARCH UNSEEN", { "S: * SEARCH 4 9", "S: $tag OK" } };
    if (job == Job::Headers) {
        QByteArray records;
        for (int uid : { 4, 9 }) {
            const QByteArray n = QByteArray::number(uid);
            const QByteArray seq = uid == 4 ? "1" : "2";
            records += "* " + seq + " FETCH (UID " + n + " RFC822.SIZE 99 BODY[HEADER] {"
                + QByteArray::number(imapHeader(uid).size()) + "}\r\n" + imapHeader(uid)
                + " BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 6 1 NIL NIL NIL NIL)"
                  " BODY[TEXT]<0> {6}\r\nbody\r\n)\r\n";
        }
        exchanges << Exchange { "$tag EXAMINE \"INBOX\"", opened } << search
                  << Exchange { "$tag UID FETCH 4,9 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER] BODYSTRUCTURE "
                                "BODY.PEEK[TEXT]<0.2304>)",
                         { "R: " + records, "S: $tag OK" } };
    } else {
        exchanges << Exchange { "$tag SELECT \"INBOX\"", opened } << search
                  << Exchange { "$tag UID STORE 4,9 +FLAGS.SILENT (\\Deleted)", { "S: $tag OK" } }
                  << Exchange { "$tag UID EXPUNGE 4,9",
                         { "S: * 2 EXPUNGE", "S: * 1 EXPUNGE", "S: $tag OK" } };
    }
    exchanges << Exchange { "$tag LOGOUT", { "S: * BYE bye", "S: $tag OK", "hangup" } };
    return exchanges;
}

/// What the client sent, tags dropped.
QStringList untaggedLines(const QStringList &lines)
{
    QStringList out;
    for (const QString &line : lines)
        out << (line.contains(u' ') && !line.startsWith(u"DONE") ? line.section(u' ', 1) : line);
    return out;
}

QStringList imapCommands(const QList<Exchange> &exchanges, qsizetype upTo)
{
    return commands(exchanges, upTo).replaceInStrings(QStringLiteral("$tag "), QString());
}

} // namespace

void TestFaultMatrix::imapFaults_data()
{
    QTest::addColumn<int>("job");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("fault");
    const struct
    {
        const char *name;
        Job job;
        int index;
    } steps[] = { { "greeting", Job::Headers, 0 }, { "LOGIN", Job::Headers, 1 },
        { "EXAMINE", Job::Headers, 2 }, { "UID SEARCH", Job::Headers, 3 }, { "UID FETCH", Job::Headers, 4 },
        { "LOGOUT", Job::Headers, 5 }, { "SELECT", Job::DeleteAll, 2 },
        { "UID SEARCH to delete", Job::DeleteAll, 3 }, { "UID STORE", Job::DeleteAll, 4 },
        { "UID EXPUNGE", Job::DeleteAll, 5 }, { "LOGOUT after EXPUNGE", Job::DeleteAll, 6 } };
    const std::pair<const char *, ImapFault> faults[] = { { "hang-up", ImapFault::HangUp },
        { "reset", ImapFault::Reset }, { "stall", ImapFault::Stall }, { "garbage", ImapFault::Garbage },
        { "NO", ImapFault::No }, { "BAD", ImapFault::Bad }, { "too large", ImapFault::TooLarge } };
    for (const auto &s : steps) {
        for (const auto &[faultName, fault] : faults)
            QTest::addRow("%s: %s", s.name, faultName) << int(s.job) << s.index << int(fault);
    }
}

// Every step of an IMAP check meets every kind of fault: one Done, a clear
// status, nothing sent after the fault but a polite LOGOUT where the
// connection is still sound, deletes counted only once the server has
// expunged, and the next check on the same strip works.
void TestFaultMatrix::imapFaults()
{
    QFETCH(int, job);
    QFETCH(int, step);
    QFETCH(int, fault);
    const Job theJob = Job(job);
    const ImapFault theFault = ImapFault(fault);
    const QList<Exchange> exchanges = imapSession(theJob);
    const int logoutStep = int(exchanges.size()) - 1;
    const bool isLogout = step == logoutStep;
    const bool isGreeting = step == 0;
    const bool isLogin = step == 1;
    const bool isFetch = theJob == Job::Headers && step == 4;
    // The records are fetched once the step of the fetch is through.
    const bool fetched = theJob == Job::Headers && step > 4;

    QList<QByteArray> faultSteps;
    QString wantStatus;
    QStringList altStatus;
    // A refusal of a mailbox command leaves a sound connection: the
    // session logs out. Other faults end it there.
    bool logsOut = false;
    switch (theFault) {
    case ImapFault::HangUp:
    case ImapFault::Reset:
        faultSteps = { theFault == ImapFault::HangUp ? QByteArray("hangup") : QByteArray("reset") };
        // After LOGOUT a closed connection is how a session ends.
        if (!isLogout)
            wantStatus = QStringLiteral("Connection closed by server");
        if (isGreeting && theFault == ImapFault::Reset)
            altStatus << QStringLiteral("Connection refused");
        break;
    case ImapFault::Stall:
        faultSteps = { "stall" };
        wantStatus = QStringLiteral("No answer from server");
        break;
    case ImapFault::Garbage:
        faultSteps = { "garbage" };
        wantStatus = QStringLiteral("Tagged response without a status");
        break;
    case ImapFault::No:
    case ImapFault::Bad: {
        const QByteArray name = theFault == ImapFault::No ? "NO" : "BAD";
        faultSteps = { isGreeting ? "S: * " + name + " fault" : "S: $tag " + name + " fault" };
        if (isGreeting)
            wantStatus = QStringLiteral("Unexpected reply: ") + QString::fromLatin1(name);
        else if (isLogin && theFault == ImapFault::No)
            wantStatus = QStringLiteral("Login failured!");
        else if (!isLogout)
            wantStatus = QStringLiteral("fault");
        logsOut = !isGreeting && !isLogin && !isFetch && !isLogout;
        break;
    }
    case ImapFault::TooLarge:
        faultSteps
            = { "R: * 1 FETCH (BODY[] {" + QByteArray::number(ImapSession::MaxReplyBytes + 1) + "}\r\n" };
        wantStatus = QStringLiteral("Reply too large");
        break;
    }

    QList<QByteArray> steps;
    for (int i = 0; i < exchanges.size(); ++i) {
        if (!exchanges.at(i).command.isEmpty())
            steps << "C: " + exchanges.at(i).command;
        if (i != step) {
            steps += exchanges.at(i).reply;
            continue;
        }
        steps += faultSteps;
        if (logsOut)
            steps += QList<QByteArray> { "C: $tag LOGOUT", "S: $tag OK", "hangup" };
        else if (!isLogout || theFault != ImapFault::No)
            steps << "stall";
        else
            steps << "hangup";
        break;
    }

    RecordingStrip strip;
    FakeImapServer server;
    QVERIFY(server.listen());
    ImapSession session;
    strip.listen(&session);
    QSignalSpy done(&session, &ImapSession::finished);
    server.watchClient(session.socket());
    strip.config.ServerName = server.serverName();
    strip.config.UserName = QStringLiteral("ann");
    strip.config.Password = QStringLiteral("secret");
    strip.config.Lines2Preview = 1;
    strip.config.Push = false;
    strip.config.ServerTimeout = theFault == ImapFault::Stall ? 1 : 10;
    strip.get = theJob == Job::Headers;
    strip.delAll = theJob == Job::DeleteAll;
    // Too large by the size it announces, not by bytes sent.
    QVERIFY(isSmall(steps));
    server.addScenario(steps);
    if (!altStatus.isEmpty())
        server.addScenario(steps);

    QCOMPARE(strip.go(session), 1);
    QVERIFY(QTest::qWaitFor([&] { return done.count() > 0; }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return server.clientClosed(); }, 5000));

    QCOMPARE(done.count(), 1);
    QVERIFY(!session.isRunning());
    QVERIFY(session.SessionClosed);
    QVERIFY(!session.isWatching());
    if (altStatus.isEmpty() || strip.info == wantStatus)
        QCOMPARE(strip.info, wantStatus);
    else
        QVERIFY2(altStatus.contains(strip.info), qPrintable(strip.info));
    QCOMPARE(session.lastFailure() == MailSession::Failure::None, wantStatus.isEmpty());
    QCOMPARE(
        session.lastFailure() == MailSession::Failure::LoginRefused, isLogin && theFault == ImapFault::No);
    QCOMPARE(session.loggedIn(), step > 1);
    // The commands up to the fault and, where the connection is sound, the
    // LOGOUT: nothing else.
    QStringList wantLines = imapCommands(exchanges, step);
    if (logsOut)
        wantLines << QStringLiteral("LOGOUT");
    const int connection = server.connectionCount() - 1;
    QCOMPARE(untaggedLines(server.clientLines(connection)), wantLines);
    if (altStatus.isEmpty())
        QCOMPARE(server.connectionCount(), 1);

    // The badge shows the unseen count once the search was answered, and
    // the deleted ones leave it only once expunged.
    QStringList wantBadges;
    if (step > 3 || (isLogout && theJob == Job::DeleteAll))
        wantBadges << QStringLiteral("2");
    if (theJob == Job::DeleteAll && step > 5)
        wantBadges << QStringLiteral("0");
    // The list, once fetched, sets it again.
    if (fetched)
        wantBadges << QStringLiteral("2");
    QCOMPARE(strip.badges, wantBadges);
    QCOMPARE(session.headersFetched(), fetched);
    if (fetched) {
        QCOMPARE(session.Messages.size(), 3);
        QCOMPARE(session.Messages[2].Subject().trimmed(), QStringLiteral("Subject 9"));
    }

    // The same strip checks again against a healthy server.
    server.clearScenarios();
    QList<Exchange> healthy = imapSession(Job::Headers);
    // Records already held are not fetched again.
    if (fetched)
        healthy.remove(4, 1);
    QList<QByteArray> healthySteps;
    for (const Exchange &e : healthy) {
        if (!e.command.isEmpty())
            healthySteps << "C: " + e.command;
        healthySteps += e.reply;
    }
    server.addScenario(healthySteps);
    strip.get = true;
    strip.delAll = false;
    strip.config.ServerTimeout = 10;
    const int before = server.connectionCount();
    QCOMPARE(strip.go(session), 1);
    QVERIFY(QTest::qWaitFor([&] { return done.count() > 1; }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return server.clientClosed(); }, 5000));
    QCOMPARE(done.count(), 2);
    QCOMPARE(server.connectionCount(), before + 1);
    QCOMPARE(untaggedLines(server.clientLines(before)), imapCommands(healthy, healthy.size()));
    QCOMPARE(strip.info, QString());
    QCOMPARE(session.Messages.size(), 3);
    QCOMPARE(session.Messages[1].Subject().trimmed(), QStringLiteral("Subject 4"));
    QVERIFY(server.scenarioFinished());
}

QTEST_GUILESS_MAIN(TestFaultMatrix)
#include "tst_faultmatrix.moc"
