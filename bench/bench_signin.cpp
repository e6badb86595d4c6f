// Sign-in: how long SCRAM-SHA-256 takes beside PLAIN, on a private Dovecot
// that keeps SCRAM-SHA-256 hashes (made by "doveadm pw") and offers both.
// The engine alone, in process, for POP3 and IMAP: from Go to the first
// mail command after the sign-in (STAT, EXAMINE) reaching the server's
// proxy. Rounds alternate between the two mechanisms and which goes first,
// so both see the same machine load; the medians are compared.
#include "benchutil.h"
#include "dovecot.h"
#include "imapsession.h"
#include "popsession.h"
#include "stripui.h"

#include <QCoreApplication>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

const QString User = QStringLiteral("bench");
const QString Pass = QStringLiteral("bench-pass");
constexpr int Rounds = 15;

struct Sample
{
    /// Seconds from Go to the first mail command; -1 when the session failed.
    double wall = -1;
    /// This process's CPU seconds over the same span.
    double cpu = 0;
};

Sample signIn(DovecotServer &server, bool imap, const QString &method)
{
    StripModel strip;
    strip.get = false;
    std::unique_ptr<MailSession> session;
    if (imap)
        session = std::make_unique<ImapSession>(&strip);
    else
        session = std::make_unique<PopSession>(&strip);
    SessionConfig config;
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
    QObject::connect(session.get(), &MailSession::Done, [&] { done = true; });
    const double start = bench::wallSeconds();
    const double startCpu = bench::cpuSeconds();
    session->Go(config);
    bench::waitFor([&] { return done; }, 60000);
    QObject::disconnect(line);
    if (!session->loggedIn() || firstCommand < 0)
        return {};
    return { firstCommand - start, firstCommandCpu - startCpu };
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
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
