#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>

/// One SASL sign-in from the client's side, the same for POP3's AUTH and
/// IMAP's AUTHENTICATE: the session passes on what the server sends and
/// sends back what this answers, both in base64 as they travel. SCRAM-SHA-256,
/// PLAIN and LOGIN go through GNU SASL; OAUTHBEARER and XOAUTH2 are one
/// message each, formatted here. Nothing it handles is ever logged: every
/// message may carry a secret. SCRAM's costly step, the salted password, is
/// worked out on a worker thread: the event loop runs on meanwhile.
class SaslClient
{
public:
    enum class Result {
        /// Send `response` and wait for the server.
        Respond,
        /// The sign-in cannot go on (errorText()); end the session.
        Failed,
        /// The server said inside the exchange that it refuses the
        /// credentials.
        Refused,
        /// The answer is being worked out on a worker thread; step()'s
        /// `later` gets it from the event loop, as if step() had returned
        /// it, unless the client is started again or destroyed first.
        Pending,
    };
    using Later = std::function<void(Result result, const QByteArray &response)>;

    /// The highest SCRAM iteration count taken from a server: each one costs
    /// the same hashing, and a count in the millions holds a sign-in for
    /// minutes.
    static constexpr int MaxScramIterations = 100000;

    SaslClient();
    ~SaslClient();
    SaslClient(const SaslClient &) = delete;
    SaslClient &operator=(const SaslClient &) = delete;

    /// Whether this client speaks `mechanism` (upper case, as servers list it).
    static bool supports(QByteArrayView mechanism);

    /// Begins an exchange; `secret` is the password, or the access token for
    /// OAUTHBEARER and XOAUTH2. False (with errorText()) when it cannot.
    bool start(QByteArrayView mechanism, const QString &user, const QString &secret);
    /// The mechanism started, upper case.
    QByteArray mechanism() const { return m_mechanism; }
    /// Whether the mechanism speaks first; its first message (base64, "="
    /// when empty as POP3 and IMAP write it) is then initialResponse().
    bool hasInitialResponse() const { return m_hasInitial; }
    QByteArray initialResponse() const { return m_initial; }

    /// Answers a challenge (base64 text as the server sent it); Respond puts
    /// the answer (base64, possibly empty) in `response`; Failed ends the
    /// sign-in with errorText(); Pending (always SCRAM's answer to the
    /// server's first message) hands the outcome to `later`.
    Result step(QByteArrayView challenge, QByteArray *response, Later later = {});
    /// While a Pending answer is being worked out.
    bool busy() const { return m_busy != nullptr; }

    /// Whether the exchange has reached its end on the client's side: for
    /// SCRAM, the server has proved it knows the password. A server that
    /// says yes before that has not proved anything.
    bool finished() const { return m_finished; }
    /// Whether a server that lets the client in now has proved nothing it
    /// should have: under SCRAM, its signature has not been checked yet.
    bool acceptedUnproven() const { return m_mechanism == "SCRAM-SHA-256" && !m_finished; }
    /// Why the sign-in failed; never a secret.
    QString errorText() const { return m_error; }
    /// The reason a server gave for refusing a token (the `status` of its
    /// JSON challenge), as printable text; empty when it gave none.
    QString refusalText() const { return m_refusal; }
    /// The server's SCRAM iteration count once it has been read; 0 before.
    int scramIterations() const { return m_iterations; }

    /// `bytes` as printable text: other characters dropped, at most `max`.
    static QString printable(QByteArrayView bytes, qsizetype max);

    /// Test hooks: a lower cap than MaxScramIterations (0 restores it), and
    /// a function the worker thread runs before each derivation.
    static void setScramIterationLimit(int limit);
    static int scramIterationLimit();
    static void setDerivationHook(std::function<void(int iterations)> hook);

private:
    struct Library;
    Result fail(const QString &reason);
    void end();
    /// Starts the library's step on `input` on a worker thread.
    void stepAway(const QByteArray &input, Later later);
    /// The library's step has ended with `rc` and `output`: the answer.
    Result afterStep(int rc, QByteArray output, QByteArray *response);

    // Shared with a worker thread still stepping, so that a client started
    // again or destroyed meanwhile leaves it something to work on.
    std::shared_ptr<Library> m_lib;
    // A worker thread's answer reaches the client only while this lives.
    std::shared_ptr<SaslClient *> m_busy;
    Later m_later;
    QByteArray m_mechanism;
    QByteArray m_initial;
    bool m_hasInitial = false;
    bool m_finished = false;
    bool m_oauth = false;
    bool m_refusalSeen = false;
    int m_steps = 0;
    int m_iterations = 0;
    QString m_error;
    QString m_refusal;
};

/// How an account signs in on a server, from its "SignIn" choice and what
/// the server offers; the same for every protocol.
struct SignInPlan
{
    /// The SASL mechanism to run; empty when `password` or `problem` says.
    QByteArray mechanism;
    /// The protocol's own password command (POP3 USER/PASS, IMAP LOGIN).
    bool password = false;
    /// Why the account cannot sign in here, for the status line.
    QString problem;
};

/// Whether `signIn` (any case, blanks around) leaves the method to the
/// server's offer: empty or "auto".
bool isAutoSignIn(const QString &signIn);

/// `signIn` as stored ("" or "auto", "scram-sha-256", "plain", "password",
/// "oauth2"); `offers` tells whether the server lists a SASL mechanism;
/// `passwordTaken` whether it takes the password command when forced.
SignInPlan planSignIn(const QString &signIn, const std::function<bool(QByteArrayView)> &offers,
    bool passwordTaken, bool haveToken);

/// What "auto" tries once after the server refused SCRAM-SHA-256: the next
/// password method it offers (PLAIN, else the password command where
/// `passwordTaken`); an empty plan when there is none or `signIn` forces a
/// method.
SignInPlan planAfterScramRefusal(
    const QString &signIn, const std::function<bool(QByteArrayView)> &offers, bool passwordTaken);
