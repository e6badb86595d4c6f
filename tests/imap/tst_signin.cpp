// Sign-in of both engines against the scripted in-process server: SASL
// exchanges that real servers rarely get wrong, and the rules that choose a
// mechanism, for POP3 and IMAP alike.

#include "derivationgate.h"
#include "imapsession.h"
#include "popsession.h"
#include "privatehome.h"
#include "scriptedserver.h"
#include "sessionrecorder.h"
#include "socket.h"
#include "testcerts.h"

#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <memory>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

// The fixed credentials used by every row. ScramServer derives its key from Password, and exchange
// checks that neither Password nor Token ever shows up in the status text.
const QString User = QStringLiteral("ann");
const QString Password = QStringLiteral("secret");
const QString Token = QStringLiteral("tok-123");

/// What the scripted server does wrong in a SCRAM exchange.
enum class Fault { None, BadBase64, ForeignNonce, BadSignature, ServerError, TooCostly };

// Returns HMAC-SHA-256 with the key as the first argument. QMessageAuthenticationCode::hash takes
// the message first and the key second, hence the swapped order in the call.
QByteArray hmac(const QByteArray &key, const QByteArray &message)
{
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

/// The server's side of SCRAM-SHA-256, made wrong where asked: answers the
/// client's first message, then its final one. Written here only to drive
/// the client; it does not check the client's proof.
class ScramServer
{
public:
    // The default of 4096 rounds is used for the server's own key derivation in every fault.
    // keyOffTheEventLoop passes SaslClient::MaxScramIterations instead.
    explicit ScramServer(Fault fault, int iterations = 4096)
        : m_fault(fault)
        , m_iterations(iterations)
    { }

    // Works in two steps, keyed on whether m_clientFirstBare is still empty. The first call
    // answers the client-first message with server-first. Every later call treats the line as
    // client-final and answers with server-final.
    QByteArray answer(const QByteArray &lastLine)
    {
        // Takes the last space-separated token, so it works both for an AUTH/AUTHENTICATE line
        // that carries an initial response and for a bare continuation line of base64 alone.
        const QByteArray message = QByteArray::fromBase64(lastLine.split(' ').last());
        if (m_clientFirstBare.isEmpty()) {
            // "n,,n=ann,r=<nonce>"
            m_clientFirstBare = message.mid(message.indexOf("n=", 2));
            // Skips the three characters of ",r=". In the example above the client nonce becomes
            // "abc".
            const QByteArray clientNonce = m_clientFirstBare.mid(m_clientFirstBare.indexOf(",r=") + 3);
            // The server nonce must start with the client's nonce. ForeignNonce swaps in another
            // prefix so that the client has to reject the challenge.
            const QByteArray nonce
                = (m_fault == Fault::ForeignNonce ? QByteArray("someone-else") : clientNonce) + "srvnonce";
            // TooCostly advertises one round more than the client's limit. The client must refuse
            // before hashing at all, and exchange checks that gate.runs() stays 0.
            const int count = m_fault == Fault::TooCostly ? SaslClient::MaxScramIterations + 1 : m_iterations;
            // Kept byte for byte, because the AuthMessage built on the second call must repeat
            // exactly what was sent.
            m_serverFirst = "r=" + nonce + ",s=" + QByteArray("saltsalt").toBase64()
                + ",i=" + QByteArray::number(count);
            // BadBase64 still records m_serverFirst, but the token it sends cannot be decoded.
            if (m_fault == Fault::BadBase64)
                return "+ not*base64!\r\n";
            return "+ " + m_serverFirst.toBase64() + "\r\n";
        }
        // Client-final without its ",p=…" proof, which is the third part of the AuthMessage.
        const QByteArray withoutProof = message.left(message.indexOf(",p="));
        // Derived with m_iterations even when TooCostly advertised more. 32 bytes is the SHA-256
        // output length.
        const QByteArray salted = QPasswordDigestor::deriveKeyPbkdf2(
            QCryptographicHash::Sha256, Password.toUtf8(), "saltsalt", m_iterations, 32);
        const QByteArray authMessage = m_clientFirstBare + ',' + m_serverFirst + ',' + withoutProof;
        // ServerSignature = HMAC(ServerKey, AuthMessage), where ServerKey = HMAC(SaltedPassword,
        // "Server Key"). The client's proof is never checked here.
        QByteArray signature = hmac(hmac(salted, "Server Key"), authMessage);
        // Flipping the lowest bit of the first byte is enough to make the client report that the
        // server could not prove it knows the password.
        if (m_fault == Fault::BadSignature)
            signature[0] = char(signature[0] ^ 1);
        // ServerError sends an "e=" verdict instead of "v=". Both are sent as a "+ " continuation
        // in base64.
        const QByteArray final
            = m_fault == Fault::ServerError ? QByteArray("e=invalid-proof") : "v=" + signature.toBase64();
        return "+ " + final.toBase64() + "\r\n";
    }

private:
    Fault m_fault;
    int m_iterations;
    QByteArray m_clientFirstBare;
    QByteArray m_serverFirst;
};

/// Each row's script, for the protocol at hand.
struct Wire
{
    // Picks the framing for every helper. Rows build it as Wire { imap }.
    bool imap = false;

    /// The greeting and what the server offers: `mechanisms` on the SASL
    /// line or as AUTH= capabilities; `password` whether USER is listed
    /// (POP3) or LOGINDISABLED is not (IMAP).
    QList<QByteArray> offer(const QByteArray &mechanisms, bool password = true, bool saslIr = true) const
    {
        // For IMAP, capabilities ride in the greeting's response code. Empty tokens are skipped,
        // so offer("") adds no AUTH= at all.
        if (imap) {
            QByteArray caps = "IMAP4rev1";
            for (const QByteArray &m : mechanisms.split(' '))
                if (!m.isEmpty())
                    caps += " AUTH=" + m;
            if (saslIr)
                caps += " SASL-IR";
            if (!password)
                caps += " LOGINDISABLED";
            // One server line. IMAP needs no CAPA round trip because the greeting already carries
            // the capabilities.
            return { "S: * OK [CAPABILITY " + caps + "] ready" };
        }
        // The "R:" step carries its own CRLFs: USER appears only when password sign-in is offered,
        // SASL only when some mechanism is offered, and the "." terminator is appended below.
        QByteArray capa = "R: +OK\r\n";
        if (password)
            capa += "USER\r\n";
        if (!mechanisms.isEmpty())
            capa += "SASL " + mechanisms + "\r\n";
        // POP3 learns capabilities only by asking, so the script expects CAPA right after the
        // greeting.
        return { "S: +OK ready", "C: CAPA", capa + ".\r\n" };
    }
    /// The client's AUTH/AUTHENTICATE line: exactly `rest` after the
    /// mechanism, or (`prefix`) anything starting so.
    QByteArray auth(const QByteArray &mechanism, const QByteArray &rest, bool prefix = false) const
    {
        // IMAP lines use the "$tag" placeholder. For example, POP3 auth("PLAIN", plainIr) yields
        // "C: AUTH PLAIN <base64>". Prefix matching ("C~ ") is used where the rest holds a random
        // nonce.
        const QByteArray line = (imap ? "$tag AUTHENTICATE " : "AUTH ") + mechanism + rest;
        return (prefix ? "C~ " : "C: ") + line;
    }
    /// The server lets the client in; the client goes on to the mailbox.
    QList<QByteArray> welcome() const
    {
        // The script hangs up once the client asks for the mailbox, so rows ending in welcome
        // expect the status "Connection closed by server" together with loggedIn true.
        if (imap)
            return { "S: $tag OK [CAPABILITY IMAP4rev1] in", "C~ $tag EXAMINE", "hangup" };
        // After POP3 sign-in the client asks CAPA again, gets -ERR and goes on to STAT before the
        // hangup.
        return { "S: +OK in", "C: CAPA", "S: -ERR none", "C: STAT", "hangup" };
    }
    QByteArray refusal(const QByteArray &popCode, const QByteArray &imapCode) const
    {
        // Refusals carry a response code. In the rows, AUTH/AUTHENTICATIONFAILED ends as
        // LoginRefused, while IN-USE/UNAVAILABLE ends as Transient.
        return imap ? "S: $tag NO [" + imapCode + "] no" : "S: -ERR [" + popCode + "] no";
    }
    /// The server lets the client in and the check ends well: no messages.
    QList<QByteArray> goodEnd() const
    {
        // A full, empty mailbox check ending in a polite logout, so the session finishes with no
        // status text and no failure.
        if (imap)
            return { "S: $tag OK [CAPABILITY IMAP4rev1] in", "C: $tag EXAMINE \"INBOX\"", "S: * 0 EXISTS",
                "S: * OK [UIDVALIDITY 7] ok", "S: $tag OK [READ-ONLY] done", "C: $tag UID SEARCH UNSEEN",
                "S: * SEARCH", "S: $tag OK", "C: $tag LOGOUT", "S: * BYE", "S: $tag OK bye", "hangup" };
        return { "S: +OK in", "C: CAPA", "S: -ERR none", "C: STAT", "S: +OK 0 0", "C: QUIT", "S: +OK bye",
            "hangup" };
    }
    /// The protocol's own password command, up to the server's yes.
    QList<QByteArray> password() const
    {
        // Only the client's LOGIN line. The server's yes is the first step of goodEnd that
        // follows. POP3 needs the server's +OK between USER and PASS.
        if (imap)
            return { "C: $tag LOGIN \"ann\" \"secret\"" };
        return { "C: USER ann", "S: +OK", "C: PASS secret" };
    }
    /// Whether `line` starts a sign-in.
    bool signInCommand(const QString &line) const
    {
        // Counts IMAP AUTHENTICATE and LOGIN, and POP3 AUTH and USER. PASS is not counted, so
        // USER/PASS is one attempt.
        if (imap)
            return line.contains(QLatin1String(" AUTHENTICATE ")) || line.contains(QLatin1String(" LOGIN "));
        return line.startsWith(QLatin1String("AUTH ")) || line.startsWith(QLatin1String("USER "));
    }
    /// The client logs out politely: no sign-in was tried.
    QList<QByteArray> goodbye() const
    {
        // The first element is the client's logout line. capabilitiesInsideTls uses it alone as
        // wantLine and appends the rest with mid(1).
        if (imap)
            return { "C: $tag LOGOUT", "S: * BYE", "S: $tag OK bye", "hangup" };
        return { "C: QUIT", "S: +OK bye", "hangup" };
    }
    /// Whether `line` is a command about mail, sent only after a sign-in.
    bool mailCommand(const QString &line) const
    {
        // IMAP lines are tagged, so the command is matched with spaces on both sides. POP3 sends
        // STAT bare.
        if (imap)
            return line.contains(QLatin1String(" EXAMINE ")) || line.contains(QLatin1String(" SELECT "));
        return line == QLatin1String("STAT");
    }
};

// Shorthand used to build the expected base64 payloads in rows.
QByteArray b64(const QByteArray &raw)
{
    return raw.toBase64();
}

/// A session for a count and its scripted server, for either protocol; the
/// server answers "compute" steps with `scram`.
struct Rig
{
    // The responder lambda holds scram by reference, so the ScramServer must outlive the rig's
    // server.
    Rig(bool imap, ScramServer &scram)
    {
        strip.get = false;
        if (imap) {
            session = std::make_unique<ImapSession>();
            server = std::make_unique<FakeImapServer>();
        } else {
            session = std::make_unique<PopSession>();
            server = std::make_unique<FakePopServer>();
        }
        strip.listen(session.get());
        // Each "compute" step hands the client's last line to ScramServer::answer and sends back
        // what it returns.
        server->setResponder([&scram](const QByteArray &line) { return scram.answer(line); });
        server->watchClient(session->socket());
        config.protocol = imap ? Protocol::Imap : Protocol::Pop3;
        config.UserName = User;
        config.Password = Password;
        // Only the server's address is left unset; go() fills it in once the server listens.
        config.ServerTimeout = 10;
        config.Push = false;
    }
    /// Starts the session once the server listens; false when it cannot.
    bool go()
    {
        // The server must listen before its name is known and before the session starts. The
        // finished spy is created before go, so an early finish is still counted.
        if (!server->listen())
            return false;
        config.ServerName = server->serverName();
        done = std::make_unique<QSignalSpy>(session.get(), &MailSession::finished);
        // Only a return value of 1 counts as started.
        return strip.go(*session, config) == 1;
    }

    SessionRecorder strip;
    std::unique_ptr<MailSession> session;
    std::unique_ptr<ScriptedServer> server;
    SessionConfig config;
    std::unique_ptr<QSignalSpy> done;
};

} // namespace

class TestSignIn : public QObject
{
    Q_OBJECT
private slots:
    // Every test depends on the private home being in place; an empty problem string means it is.
    void initTestCase() { QCOMPARE(PrivateHome::problem(), QString()); }
    void exchange_data();
    void exchange();
    void longInitialResponseWaits();
    void capabilitiesInsideTls_data();
    void capabilitiesInsideTls();
    void keyOffTheEventLoop_data();
    void keyOffTheEventLoop();
    void stopWhileDeriving_data();
    void stopWhileDeriving();
    void retryAfterScram_data();
    void retryAfterScram();

private:
    TestCertificates m_certs;
};

void TestSignIn::exchange_data()
{
    QTest::addColumn<bool>("imap");
    QTest::addColumn<QString>("signIn");
    QTest::addColumn<QList<QByteArray>>("steps");
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("wantStatus");
    QTest::addColumn<bool>("wantLoggedIn");
    QTest::addColumn<int>("wantFailure");

    // Failure values are stored as ints so that the rows can carry them in plain int columns.
    const int other = int(MailSession::Failure::Other);
    const int refused = int(MailSession::Failure::LoginRefused);
    const int transient = int(MailSession::Failure::Transient);
    const QString closed = QStringLiteral("Connection closed by server");
    const QString noProof = QStringLiteral("Server could not prove it knows the password");
    // PLAIN's initial response: empty authzid, NUL, user, NUL, password. The explicit length of 11
    // (1+3+1+6) keeps the embedded NULs, which a plain C-string constructor would stop at.
    const QByteArray plainIr = ' ' + b64(QByteArray("\0ann\0secret", 11));

    // Every row is built twice, once per protocol, with a "POP3: " or "IMAP: " prefix in its name.
    for (const bool imap : { false, true }) {
        const Wire w { imap };
        const QByteArray p = imap ? "IMAP: " : "POP3: ";
        // Pushes the imap column; callers then append the other columns in declaration order.
        const auto row
            = [&](const char *name) -> QTestData & { return QTest::newRow((p + name).constData()) << imap; };
        // The offer, then the client's SCRAM line matched by prefix because the nonce is random,
        // then server-first. scramProof adds any client-final line and server-final.
        const QList<QByteArray> scramStart = w.offer("SCRAM-SHA-256 PLAIN")
            + QList<QByteArray> { w.auth("SCRAM-SHA-256", " ", true), "compute" };
        const QList<QByteArray> scramProof = scramStart + QList<QByteArray> { "C~ ", "compute" };

        // An empty SignIn picks SCRAM when it is offered. The empty "C: " line is the client
        // acknowledging a server-final it accepted.
        row("auto takes SCRAM-SHA-256") << QString() << scramProof + QList<QByteArray> { "C: " } + w.welcome()
                                        << int(Fault::None) << closed << true << other;
        // "stall" leaves the server silent, so the status comes from the client's own check of the
        // bad challenge.
        row("bad base64 from the server")
            << QString() << scramStart + QList<QByteArray> { "stall" } << int(Fault::BadBase64)
            << QStringLiteral("Server sent a sign-in challenge that is not base64") << false << other;
        row("server nonce does not extend the client's")
            << QStringLiteral("scram-sha-256") << scramStart + QList<QByteArray> { "stall" }
            << int(Fault::ForeignNonce) << QStringLiteral("Server sent a sign-in challenge that is not valid")
            << false << other;
        row("wrong server signature") << QString() << scramProof + QList<QByteArray> { "stall" }
                                      << int(Fault::BadSignature) << noProof << false << other;
        // After the acknowledgement, a further challenge must end the session rather than be
        // answered.
        row("challenge after success")
            << QString() << scramProof + QList<QByteArray> { "C: ", "S: + " + b64("more"), "stall" }
            << int(Fault::None) << QStringLiteral("Server went on after the sign-in was complete") << false
            << other;
        // Let in before the server proved anything: still no mail command.
        row("yes without the server's proof")
            << QString() << scramStart + QList<QByteArray> { "C~ ", w.welcome().first(), "stall" }
            << int(Fault::None) << noProof << false << other;
        // Refused before a round of hashing: nothing more goes out.
        row("iteration count too high")
            << QString() << scramStart + QList<QByteArray> { "stall" } << int(Fault::TooCostly)
            << QStringLiteral("Server asks for an unreasonable sign-in cost") << false << other;
        // An "e=" verdict is a refusal. With no TLS here, nothing else is tried (see
        // retryAfterScram).
        row("SCRAM proof refused") << QString() << scramProof + QList<QByteArray> { "stall" }
                                   << int(Fault::ServerError) << QStringLiteral("Login failured!") << false
                                   << refused;
        // A forced "plain" wins over a SCRAM that is also offered.
        row("PLAIN forced") << QStringLiteral("plain")
                            << w.offer("SCRAM-SHA-256 PLAIN") + QList<QByteArray> { w.auth("PLAIN", plainIr) }
                + w.welcome()
                            << int(Fault::None) << closed << true << other;
        // "auto" behaves like an empty SignIn. PLAIN is taken over the LOGIN mechanism that is
        // also offered.
        row("auto takes PLAIN when SCRAM is not offered")
            << QStringLiteral("auto")
            << w.offer("LOGIN PLAIN") + QList<QByteArray> { w.auth("PLAIN", plainIr) } + w.welcome()
            << int(Fault::None) << closed << true << other;
        row("PLAIN refused") << QString()
                             << w.offer("PLAIN")
                + QList<QByteArray> { w.auth("PLAIN", plainIr), w.refusal("AUTH", "AUTHENTICATIONFAILED"),
                      "stall" }
                             << int(Fault::None) << QStringLiteral("Login failured!") << false << refused;
        // A refusal that is only for now ends as Transient. POP3's status keeps the bracketed
        // code, while IMAP shows only the text.
        row("PLAIN refused for now") << QString()
                                     << w.offer("PLAIN")
                + QList<QByteArray> { w.auth("PLAIN", plainIr), w.refusal("IN-USE", "UNAVAILABLE"), "stall" }
                                     << int(Fault::None)
                                     << (imap ? QStringLiteral("no") : QStringLiteral("[IN-USE] no")) << false
                                     << transient;
        // When the forced method is missing, the client sends no sign-in and just logs out.
        row("SCRAM-SHA-256 forced, not offered")
            << QStringLiteral("scram-sha-256") << w.offer("PLAIN") + w.goodbye() << int(Fault::None)
            << QStringLiteral("Server does not offer SCRAM-SHA-256") << false << other;
        row("PLAIN forced, not offered")
            << QStringLiteral("plain") << w.offer("SCRAM-SHA-256") + w.goodbye() << int(Fault::None)
            << QStringLiteral("Server does not offer PLAIN") << false << other;
        // With USER absent (POP3) or LOGINDISABLED present (IMAP), SASL PLAIN does not count as
        // password sign-in.
        row("password forced, not offered")
            << QStringLiteral("password") << w.offer("SCRAM-SHA-256 PLAIN", false) + w.goodbye()
            << int(Fault::None) << QStringLiteral("Server does not offer password sign-in") << false << other;
        row("OAuth2 forced, not offered")
            << QStringLiteral("oauth2") << w.offer("SCRAM-SHA-256 PLAIN") + w.goodbye() << int(Fault::None)
            << QStringLiteral("Server does not offer OAuth2") << false << other;
        // A refused token: a JSON challenge, the dummy answer, the refusal.
        row("OAUTHBEARER refused") << QStringLiteral("oauth2")
                                   << w.offer("PLAIN OAUTHBEARER XOAUTH2")
                + QList<QByteArray> { w.auth("OAUTHBEARER",
                                          ' '
                                              + b64("n,a=ann,\x01"
                                                    "auth=Bearer tok-123\x01\x01")),
                      "S: + " + b64(R"({"status":"invalid_token","scope":"mail"})"),
                      "C: AQ==", w.refusal("AUTH", "AUTHENTICATIONFAILED"), "stall" }
                                   << int(Fault::None) << QStringLiteral("Sign-in refused: invalid_token")
                                   << false << refused;
        // The XOAUTH2 client answers the error challenge with an empty line. The expected status
        // "400<b>" lacks the \x07 byte that the challenge carries.
        row("XOAUTH2 refused") << QStringLiteral("oauth2")
                               << w.offer("XOAUTH2")
                + QList<QByteArray> { w.auth("XOAUTH2",
                                          ' '
                                              + b64("user=ann\x01"
                                                    "auth=Bearer tok-123\x01\x01")),
                      "S: + " + b64("{\"status\":\"400\x07<b>\",\"schemes\":\"Bearer\"}"),
                      "C: ", w.refusal("AUTH", "AUTHENTICATIONFAILED"), "stall" }
                               << int(Fault::None) << QStringLiteral("Sign-in refused: 400<b>") << false
                               << refused;
        // Offered alone and accepted, so the client reaches the mailbox.
        row("OAUTHBEARER accepted") << QStringLiteral("oauth2")
                                    << w.offer("OAUTHBEARER")
                + QList<QByteArray> { w.auth("OAUTHBEARER",
                    ' '
                        + b64("n,a=ann,\x01"
                              "auth=Bearer tok-123\x01\x01")) }
                + w.welcome() << int(Fault::None)
                                    << closed << true << other;
    }
    // Without SASL-IR the first message waits for the go-ahead.
    const Wire imap { true };
    // Without SASL-IR the AUTHENTICATE line carries no data. plainIr starts with a space, so the
    // later step reads "C: <base64>".
    QTest::newRow("IMAP: PLAIN without SASL-IR") << true << QString()
                                                 << imap.offer("PLAIN", true, false)
            + QList<QByteArray> { "C: $tag AUTHENTICATE PLAIN", "S: + ", "C:" + plainIr } + imap.welcome()
                                                 << int(Fault::None) << closed << true << other;
}

void TestSignIn::exchange()
{
    QFETCH(bool, imap);
    QFETCH(QString, signIn);
    QFETCH(QList<QByteArray>, steps);
    QFETCH(int, fault);
    QFETCH(QString, wantStatus);
    QFETCH(bool, wantLoggedIn);
    QFETCH(int, wantFailure);

    // The row's fault decides how ScramServer misbehaves.
    ScramServer scram { Fault(fault) };
    Rig rig { imap, scram };
    rig.server->addScenario(steps);
    // Set for every row so the OAuth rows have a token. The PLAIN and SCRAM rows use the password
    // from Rig.
    rig.config.AccessToken = Token;
    rig.config.SignIn = signIn;
    // Opened up front so that no key derivation waits. runs() later shows how many took place.
    DerivationGate gate;
    gate.open();

    QVERIFY(rig.go());

    // wait fails if finished fired before it was called, so a count of 1 also passes.
    QVERIFY(rig.done->wait(20000) || rig.done->count() == 1);
    const QSignalSpy &done = *rig.done;
    const std::unique_ptr<ScriptedServer> &server = rig.server;
    const std::unique_ptr<MailSession> &session = rig.session;
    const SessionRecorder &strip = rig.strip;
    QCOMPARE(done.count(), 1);
    // An empty list means every client line matched the script in order.
    QCOMPARE(server->mismatches(), QStringList());
    QCOMPARE(strip.lblInfo(), wantStatus);
    QCOMPARE(session->loggedIn(), wantLoggedIn);
    QCOMPARE(int(session->lastFailure()), wantFailure);
    // Nothing about mail goes to a server that has not let the client in
    // with its proof; the session's Done above is the end of what it sent.
    QTRY_VERIFY(server->clientClosed());
    const Wire w { imap };
    bool anyMail = false;
    // Any mail command counts. It must appear exactly when the row expects a sign-in that
    // succeeded.
    for (const QString &line : server->clientLines())
        anyMail = anyMail || w.mailCommand(line);
    QCOMPARE(anyMail, wantLoggedIn);
    // The over-limit iteration count must be rejected before any derivation.
    if (Fault(fault) == Fault::TooCostly)
        QCOMPARE(gate.runs(), 0);
    // Neither secret ever shows.
    QVERIFY(!strip.lblInfo().contains(Password));
    QVERIFY(!strip.lblInfo().contains(Token));
}

// POP3 takes a command line of at most 255 octets: a longer first message
// goes after the server's empty challenge instead of on the AUTH line.
void TestSignIn::longInitialResponseWaits()
{
    // The message is 9+12+300+2 = 323 bytes, so its base64 is 4·⌈323/3⌉ = 432 characters, well
    // past the 255-octet line.
    const QString token(300, u't');
    const QByteArray message = "user=ann\x01"
                               "auth=Bearer "
        + token.toLatin1() + "\x01\x01";
    const Wire w { false };
    FakePopServer server;
    QVERIFY(server.listen());
    server.addScenario(w.offer("XOAUTH2")
        + QList<QByteArray> { "C: AUTH XOAUTH2", "S: + ", "C: " + b64(message) } + w.welcome());
    SessionRecorder strip;
    strip.get = false;
    PopSession session;
    strip.listen(&session);
    server.watchClient(session.socket());
    SessionConfig config;
    config.ServerName = server.serverName();
    config.UserName = User;
    // Only a token is set, with no password, and oauth2 is forced.
    config.AccessToken = token;
    config.SignIn = QStringLiteral("oauth2");
    config.ServerTimeout = 10;
    QSignalSpy done(&session, &MailSession::finished);

    QCOMPARE(strip.go(session, config), 1);

    QVERIFY(done.wait(20000) || done.count() == 1);
    QCOMPARE(server.mismatches(), QStringList());
    QVERIFY(session.loggedIn());
    // The long token must not leak into the status either.
    QVERIFY(!strip.lblInfo().contains(token));
}

void TestSignIn::capabilitiesInsideTls_data()
{
    QTest::addColumn<bool>("imap");
    QTest::addColumn<QString>("signIn");
    QTest::addColumn<QByteArray>("inClear"); // mechanisms offered before STARTTLS
    QTest::addColumn<QByteArray>("inTls"); // and inside TLS
    QTest::addColumn<QByteArray>("wantLine"); // the client's sign-in ("C:" step)
    QTest::addColumn<QString>("wantStatus");

    const QByteArray plainIr = ' ' + b64(QByteArray("\0ann\0secret", 11));
    const QString refused = QStringLiteral("Login failured!");
    for (const bool imap : { false, true }) {
        const Wire w { imap };
        const QByteArray p = imap ? "IMAP: " : "POP3: ";
        // The line that shows the client fell back to its password command: IMAP LOGIN is matched
        // by prefix, and POP3 starts with USER.
        const QByteArray password = imap ? "C~ $tag LOGIN " : "C: USER ann";
        // What came in clear is not trusted: only what TLS says counts.
        QTest::addRow("%sSCRAM in clear, only PLAIN inside", p.constData())
            << imap << QString() << QByteArray("SCRAM-SHA-256 PLAIN") << QByteArray("PLAIN")
            << w.auth("PLAIN", plainIr) << refused;
        // Nothing offered inside TLS leaves only the password command.
        QTest::addRow("%sPLAIN in clear, nothing inside", p.constData())
            << imap << QString() << QByteArray("PLAIN") << QByteArray() << password << refused;
        // PLAIN is forced but is offered only before TLS, so the client logs out without signing
        // in.
        QTest::addRow("%sPLAIN forced, offered in clear only", p.constData())
            << imap << QStringLiteral("plain") << QByteArray("PLAIN") << QByteArray("SCRAM-SHA-256")
            << w.goodbye().first() << QStringLiteral("Server does not offer PLAIN");
    }
}

void TestSignIn::capabilitiesInsideTls()
{
    QFETCH(bool, imap);
    QFETCH(QString, signIn);
    QFETCH(QByteArray, inClear);
    QFETCH(QByteArray, inTls);
    QFETCH(QByteArray, wantLine);
    QFETCH(QString, wantStatus);
    // Rows are skipped, not failed, when no test certificate can be made.
    if (!m_certs.create())
        QSKIP(qPrintable(m_certs.errorString()));

    const Wire w { imap };
    // Same AUTH= list as Wire::offer, built here because the greeting also needs STARTTLS.
    const auto authList = [](const QByteArray &mechanisms) {
        QByteArray list;
        for (const QByteArray &m : mechanisms.split(' '))
            if (!m.isEmpty())
                list += " AUTH=" + m;
        return list;
    };
    QList<QByteArray> steps;
    if (imap) {
        // The client must ask for CAPABILITY again after the TLS handshake. The list inside TLS is
        // the only one that counts.
        steps = { "S: * OK [CAPABILITY IMAP4rev1 STARTTLS SASL-IR" + authList(inClear) + "] ready",
            "C: $tag STARTTLS", "S: $tag OK go ahead", "starttls", "C: $tag CAPABILITY",
            "S: * CAPABILITY IMAP4rev1 SASL-IR" + authList(inTls), "S: $tag OK done" };
    } else {
        // POP3 repeats CAPA after STLS. The SASL line is left out inside TLS when inTls is empty.
        steps = { "S: +OK ready", "C: CAPA", "R: +OK\r\nSTLS\r\nUSER\r\nSASL " + inClear + "\r\n.\r\n",
            "C: STLS", "S: +OK go ahead", "starttls", "C: CAPA",
            "R: +OK\r\nUSER\r\n" + (inTls.isEmpty() ? QByteArray() : "SASL " + inTls + "\r\n") + ".\r\n" };
    }
    // wantLine already carries its own "C:" or "C~" prefix.
    steps << wantLine;
    // Refused rows end in a refusal and silence. The others use goodbye without its first line,
    // because wantLine already is that line.
    if (wantStatus == u"Login failured!")
        steps << w.refusal("AUTH", "AUTHENTICATIONFAILED") << "stall";
    else
        steps += w.goodbye().mid(1);

    SessionRecorder strip;
    std::unique_ptr<MailSession> session;
    std::unique_ptr<ScriptedServer> server;
    if (imap) {
        session = std::make_unique<ImapSession>();
        server = std::make_unique<FakeImapServer>();
    } else {
        session = std::make_unique<PopSession>();
        server = std::make_unique<FakePopServer>();
    }
    strip.listen(session.get());
    QVERIFY(server->listen());
    QVERIFY(server->setTlsCertificate(m_certs.certPath(TestCertificates::Kind::SelfSigned),
        m_certs.keyPath(TestCertificates::Kind::SelfSigned)));
    server->addScenario(steps);
    server->watchClient(session->socket());
    SessionConfig config;
    config.protocol = imap ? Protocol::Imap : Protocol::Pop3;
    config.ServerName = server->serverName();
    config.UserName = User;
    config.Password = Password;
    config.SignIn = signIn;
    config.ServerTimeout = 10;
    config.Push = false;
    config.security = Security::StartTls;
    // The self-signed certificate's SHA-256 is given as trusted so the handshake succeeds.
    config.TrustedCertificate = m_certs.sha256(TestCertificates::Kind::SelfSigned);
    QSignalSpy done(session.get(), &MailSession::finished);

    QCOMPARE(strip.go(*session, config), 1);

    QVERIFY(done.wait(20000) || done.count() == 1);
    QCOMPARE(done.count(), 1);
    QCOMPARE(server->mismatches(), QStringList());
    QCOMPARE(strip.lblInfo(), wantStatus);
    // Each row must have upgraded, and none logs in.
    QVERIFY(server->encrypted());
    QVERIFY(!session->loggedIn());
}

// The highest iteration count allowed is worked out on a worker thread: a
// timer of the event loop goes on firing while the derivation is held, and
// it is that timer which lets the derivation go on.
void TestSignIn::keyOffTheEventLoop_data()
{
    QTest::addColumn<bool>("imap");
    QTest::newRow("POP3") << false;
    QTest::newRow("IMAP") << true;
}

void TestSignIn::keyOffTheEventLoop()
{
    QFETCH(bool, imap);
    const Wire w { imap };
    DerivationGate gate;
    // Uses the highest count the client still allows, so the derivation really runs.
    ScramServer scram { Fault::None, SaslClient::MaxScramIterations };
    Rig rig { imap, scram };
    rig.server->addScenario(w.offer("SCRAM-SHA-256 PLAIN")
        + QList<QByteArray> { w.auth("SCRAM-SHA-256", " ", true), "compute", "C~ ", "compute", "C: " }
        + w.goodEnd());
    // Opens the gate on the third tick seen while a derivation is held. Ticks only fire if the
    // event loop keeps running during the derivation. The < 3 guard stops counting once the gate
    // has opened.
    int ticksHeld = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&] {
        if (gate.waiting() && ticksHeld < 3 && ++ticksHeld == 3)
            gate.open();
    });
    ticker.start(5);

    QVERIFY(rig.go());

    // A longer timeout than elsewhere, to allow for the maximum iteration count.
    QVERIFY(rig.done->wait(30000) || rig.done->count() == 1);
    QCOMPARE(rig.server->mismatches(), QStringList());
    // Exactly one derivation, with the full count, done on a thread other than the event loop's.
    QCOMPARE(gate.runs(), 1);
    QCOMPARE(gate.iterations(), SaslClient::MaxScramIterations);
    QVERIFY(gate.offLoopThread());
    QVERIFY(gate.opened());
    QCOMPARE(ticksHeld, 3);
    QVERIFY(rig.session->loggedIn());
    QCOMPARE(rig.strip.lblInfo(), QString());
    QCOMPARE(rig.session->lastFailure(), MailSession::Failure::None);
}

// A session stopped, or destroyed, while its key is worked out: the answer
// that comes later goes nowhere, and nothing more reaches the server.
void TestSignIn::stopWhileDeriving_data()
{
    QTest::addColumn<bool>("imap");
    QTest::addColumn<bool>("destroy");
    for (const bool imap : { false, true }) {
        const char *p = imap ? "IMAP: " : "POP3: ";
        QTest::addRow("%sstopped", p) << imap << false;
        QTest::addRow("%sdestroyed", p) << imap << true;
    }
}

void TestSignIn::stopWhileDeriving()
{
    QFETCH(bool, imap);
    QFETCH(bool, destroy);
    const Wire w { imap };
    DerivationGate gate;
    ScramServer scram { Fault::None };
    Rig rig { imap, scram };
    // The script stalls after server-first, so the client is left holding its derivation.
    rig.server->addScenario(w.offer("SCRAM-SHA-256")
        + QList<QByteArray> { w.auth("SCRAM-SHA-256", " ", true), "compute", "stall" });
    QVERIFY(rig.go());
    // Waits until the derivation is actually held at the gate.
    QTRY_VERIFY_WITH_TIMEOUT(gate.waiting(), 20000);

    if (destroy) {
        // Destroying the session while the key is still pending is the case under test.
        rig.session.reset();
    } else {
        rig.session->stop();
        // stop() has already emitted finished by the time it returns.
        QCOMPARE(rig.done->count(), 1);
    }
    // The gate is opened only after the session has stopped or gone.
    gate.open();
    // Waits for the worker to finish its derivation.
    QThreadPool::globalInstance()->waitForDone();
    // Where the answer would go, had anything kept it.
    QCoreApplication::sendPostedEvents();

    QVERIFY(gate.opened());
    QTRY_VERIFY(rig.server->clientClosed());
    for (const QString &line : rig.server->clientLines())
        QVERIFY2(!QByteArray::fromBase64(line.toLatin1()).startsWith("c="), qPrintable(line));
    if (!destroy) {
        QCOMPARE(rig.done->count(), 1);
        // A stopped session records Stopped, not a sign-in failure.
        QCOMPARE(rig.session->lastFailure(), MailSession::Failure::Stopped);
    }
}

// A server that offers SCRAM-SHA-256 but cannot complete it: Automatic
// tries the next password method it offers, once, inside TLS only; a
// chosen method, a busy server or a connection in clear keep the refusal.
void TestSignIn::retryAfterScram_data()
{
    QTest::addColumn<bool>("imap");
    QTest::addColumn<QString>("signIn");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("fault");
    QTest::addColumn<QList<QByteArray>>("steps");
    QTest::addColumn<QString>("wantStatus");
    QTest::addColumn<int>("wantFailure");
    QTest::addColumn<int>("wantAttempts");

    const int none = int(MailSession::Failure::None);
    const int refused = int(MailSession::Failure::LoginRefused);
    const int transient = int(MailSession::Failure::Transient);
    const QString failured = QStringLiteral("Login failured!");
    const QByteArray plainIr = ' ' + b64(QByteArray("\0ann\0secret", 11));
    // The status shown after a successful fallback.
    const auto note = [](const char *method) {
        return QStringLiteral("Signed in with %1; server refused SCRAM-SHA-256").arg(QLatin1String(method));
    };
    for (const bool imap : { false, true }) {
        const Wire w { imap };
        const QByteArray p = imap ? "IMAP: " : "POP3: ";
        const auto row
            = [&](const char *name) -> QTestData & { return QTest::newRow((p + name).constData()) << imap; };
        // Unlike in exchange_data, these lists omit the offer, so each row can choose its own.
        const QList<QByteArray> scramStart { w.auth("SCRAM-SHA-256", " ", true), "compute" };
        // Client-final is sent, then the server refuses the proof.
        const QList<QByteArray> proofRefused
            = scramStart + QList<QByteArray> { "C~ ", w.refusal("AUTH", "AUTHENTICATIONFAILED") };
        const QList<QByteArray> plain { w.auth("PLAIN", plainIr) };
        const QList<QByteArray> plainRefused { plain.first(), w.refusal("AUTH", "AUTHENTICATIONFAILED"),
            "stall" };

        // One SCRAM attempt plus one PLAIN attempt, with a successful check and no failure.
        row("PLAIN after the proof was refused")
            << QString() << true << int(Fault::None)
            << w.offer("SCRAM-SHA-256 PLAIN") + proofRefused + plain + w.goodEnd() << note("PLAIN") << none
            << 2;
        // With only SCRAM offered and refused at once, the fallback is the protocol's password
        // command.
        row("the password command after a refusal at once")
            << QStringLiteral("auto") << true << int(Fault::None)
            << w.offer("SCRAM-SHA-256")
                + QList<QByteArray> { scramStart.first(), w.refusal("AUTH", "AUTHENTICATIONFAILED") }
                + w.password() + w.goodEnd()
            << note(imap ? "LOGIN" : "USER/PASS") << none << 2;
        // The server's "e=" inside the exchange: cancelled, its verdict
        // awaited, then PLAIN.
        row("refused inside the exchange") << QString() << true << int(Fault::ServerError)
                                           << w.offer("SCRAM-SHA-256 PLAIN") + scramStart
                + QList<QByteArray> { "C~ ", "compute", "C: *",
                      imap ? "S: $tag BAD cancelled" : "S: -ERR cancelled" }
                + plain + w.goodEnd() << note("PLAIN")
                                           << none << 2;
        // The second refusal is final. No third attempt is made.
        row("PLAIN refused too") << QString() << true << int(Fault::None)
                                 << w.offer("SCRAM-SHA-256 PLAIN") + proofRefused + plainRefused << failured
                                 << refused << 2;
        // A busy server is not a refusal, so nothing else is tried.
        row("busy, not refused") << QString() << true << int(Fault::None)
                                 << w.offer("SCRAM-SHA-256 PLAIN") + scramStart
                + QList<QByteArray> { "C~ ", w.refusal("IN-USE", "UNAVAILABLE"), "stall" }
                                 << (imap ? QStringLiteral("no") : QStringLiteral("[IN-USE] no")) << transient
                                 << 1;
        // A chosen method keeps its refusal.
        row("SCRAM-SHA-256 chosen") << QStringLiteral("scram-sha-256") << true << int(Fault::None)
                                    << w.offer("SCRAM-SHA-256 PLAIN") + proofRefused
                + QList<QByteArray> { "stall" }
                                    << failured << refused << 1;
        // With password sign-in disabled and only SCRAM offered, there is nothing to fall back to.
        row("nothing else offered") << QString() << true << int(Fault::None)
                                    << w.offer("SCRAM-SHA-256", false) + proofRefused
                + QList<QByteArray> { "stall" }
                                    << failured << refused << 1;
        row("refused inside, nothing else offered")
            << QString() << true << int(Fault::ServerError)
            << w.offer("SCRAM-SHA-256", false) + scramStart + QList<QByteArray> { "C~ ", "compute", "stall" }
            << failured << refused << 1;
        // Without TLS, the refusal stands.
        row("in clear") << QString() << false << int(Fault::None)
                        << w.offer("SCRAM-SHA-256 PLAIN") + proofRefused + QList<QByteArray> { "stall" }
                        << failured << refused << 1;
        row("in clear, refused inside")
            << QString() << false << int(Fault::ServerError)
            << w.offer("SCRAM-SHA-256 PLAIN") + scramStart + QList<QByteArray> { "C~ ", "compute", "stall" }
            << failured << refused << 1;
    }
}

void TestSignIn::retryAfterScram()
{
    QFETCH(bool, imap);
    QFETCH(QString, signIn);
    QFETCH(bool, tls);
    QFETCH(int, fault);
    QFETCH(QList<QByteArray>, steps);
    QFETCH(QString, wantStatus);
    QFETCH(int, wantFailure);
    QFETCH(int, wantAttempts);
    // Certificates are needed only for the rows using TLS.
    if (tls && !m_certs.create())
        QSKIP(qPrintable(m_certs.errorString()));

    DerivationGate gate;
    gate.open();
    ScramServer scram { Fault(fault) };
    Rig rig { imap, scram };
    if (tls) {
        QVERIFY(rig.server->setTlsCertificate(m_certs.certPath(TestCertificates::Kind::SelfSigned),
            m_certs.keyPath(TestCertificates::Kind::SelfSigned)));
        // The server speaks TLS from the first byte, matching Security::Tls on the client.
        rig.server->setImplicitTls(true);
        rig.config.security = Security::Tls;
        rig.config.TrustedCertificate = m_certs.sha256(TestCertificates::Kind::SelfSigned);
    }
    rig.server->addScenario(steps);
    rig.config.SignIn = signIn;

    QVERIFY(rig.go());

    QVERIFY(rig.done->wait(20000) || rig.done->count() == 1);
    QCOMPARE(rig.done->count(), 1);
    QCOMPARE(rig.server->mismatches(), QStringList());
    QCOMPARE(rig.strip.lblInfo(), wantStatus);
    QCOMPARE(int(rig.session->lastFailure()), wantFailure);
    // A session counts as logged in exactly when it ends without a failure.
    QCOMPARE(rig.session->loggedIn(), wantFailure == int(MailSession::Failure::None));
    QCOMPARE(rig.server->encrypted(), tls);
    QTRY_VERIFY(rig.server->clientClosed());
    const Wire w { imap };
    // Counts the sign-in commands the client sent. The "*" cancel line and PASS are not counted.
    int attempts = 0;
    for (const QString &line : rig.server->clientLines())
        attempts += w.signInCommand(line) ? 1 : 0;
    QCOMPARE(attempts, wantAttempts);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestSignIn)
#include "tst_signin.moc"
