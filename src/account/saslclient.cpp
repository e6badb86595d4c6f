/*
 * Runs one SASL sign-in exchange: the OAuth mechanisms are built by hand, and SCRAM-SHA-256, PLAIN
 * and LOGIN go through the GNU SASL library. start() resets all exchange state and prepares any
 * initial response, then step() turns each base64 challenge into a base64 answer. The SCRAM step
 * that derives the salted password runs on the thread pool: step() returns Pending and the result
 * comes later through the Later callback. The free functions planSignIn and planAfterScramRefusal
 * choose a mechanism from the account's sign-in setting and what the server offers.
 */
#include "saslclient.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QThreadPool>

#include <gsasl.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

// Shared by every client in the process; setScramIterationLimit with a value of zero or less
// restores MaxScramIterations.
int iterationLimit = SaslClient::MaxScramIterations;

std::function<void(int)> &derivationHook()
{
    // Function-local static; each background derivation copies the hook when it is queued, so a
    // later change does not reach tasks already started.
    static std::function<void(int)> hook;
    return hook;
}

// The iteration count of a SCRAM server-first message ("r=...,s=...,i=N",
// extensions after), read before anything is computed: at most `limit` + 1,
// so no count overflows; nothing when the message is not shaped so.
std::optional<qint64> scramIterationCount(const QByteArray &message, qint64 limit)
{
    const QList<QByteArray> fields = message.split(',');
    const auto field = [&fields](int i, const char *name) {
        // A field needs more than its two-character prefix, so "i=" with no digits is rejected,
        // and r, s, i must come first and in that order.
        return fields.size() > i && fields[i].size() > 2 && fields[i].startsWith(name);
    };
    if (!field(0, "r=") || !field(1, "s=") || !field(2, "i="))
        return std::nullopt;
    qint64 count = 0;
    for (const char c : QByteArrayView(fields[2]).sliced(2)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Clamping keeps the count bounded: with limit 4096, "i=99999999999999999999" stops at
        // 4097 after four digits, so the caller sees it is too large and nothing overflows.
        count = std::min(count * 10 + (c - '0'), limit + 1);
    }
    // "i=0" and "i=000" are refused, since zero iterations is not a valid cost.
    if (count == 0)
        return std::nullopt;
    return count;
}

bool isScram(QByteArrayView mechanism)
{
    return mechanism == "SCRAM-SHA-256";
}

bool isOAuth(QByteArrayView mechanism)
{
    return mechanism == "OAUTHBEARER" || mechanism == "XOAUTH2";
}

} // namespace

// The library's context and the one exchange under way; both freed with the
// client, so the password the library holds goes with them.
struct SaslClient::Library
{
    Gsasl *context = nullptr;
    Gsasl_session *session = nullptr;

    /// The library's step on `input`; its answer in `output`, its own copy
    /// wiped.
    int step(const QByteArray &input, QByteArray *output)
    {
        char *bytes = nullptr;
        size_t length = 0;
        // The answer is copied into a QByteArray; the library's buffer is then zeroed before it is
        // freed, so no copy of the proof is left behind there.
        const int rc = gsasl_step(session, input.constData(), size_t(input.size()), &bytes, &length);
        *output = QByteArray(bytes, qsizetype(length));
        if (bytes) {
            memset(bytes, 0, length);
            gsasl_free(bytes);
        }
        return rc;
    }

    ~Library()
    {
        // The session is finished before the context it was started from is released.
        if (session)
            gsasl_finish(session);
        if (context)
            gsasl_done(context);
    }
};

SaslClient::SaslClient() = default;
SaslClient::~SaslClient() = default;

void SaslClient::setScramIterationLimit(int limit)
{
    iterationLimit = limit > 0 ? limit : MaxScramIterations;
}

int SaslClient::scramIterationLimit()
{
    return iterationLimit;
}

void SaslClient::setDerivationHook(std::function<void(int iterations)> hook)
{
    derivationHook() = std::move(hook);
}

bool SaslClient::supports(QByteArrayView mechanism)
{
    return isScram(mechanism) || isOAuth(mechanism) || mechanism == "PLAIN" || mechanism == "LOGIN";
}

// Bytes outside printable ASCII are dropped, not replaced, and the length check comes before each
// append, so the result holds at most `max` characters.
QString SaslClient::printable(QByteArrayView bytes, qsizetype max)
{
    QString out;
    for (const char c : bytes) {
        if (out.size() >= max)
            break;
        if (c >= 0x20 && c < 0x7f)
            out.append(QLatin1Char(c));
    }
    return out;
}

void SaslClient::end()
{
    // Releasing m_busy expires the weak pointer held by a pending derivation, so its result is
    // discarded when it arrives.
    m_lib.reset();
    m_busy.reset();
    m_later = nullptr;
}

SaslClient::Result SaslClient::fail(const QString &reason)
{
    m_error = reason;
    end();
    return Result::Failed;
}

bool SaslClient::start(QByteArrayView mechanism, const QString &user, const QString &secret)
{
    end();
    m_mechanism = mechanism.toByteArray().toUpper();
    m_initial.clear();
    m_hasInitial = false;
    m_finished = false;
    m_refusalSeen = false;
    m_steps = 0;
    m_iterations = 0;
    m_error.clear();
    m_refusal.clear();
    m_oauth = isOAuth(m_mechanism);
    if (!supports(m_mechanism)) {
        m_error = QCoreApplication::translate("SaslClient", "Sign-in method not supported: %1")
                      .arg(printable(m_mechanism, 40));
        return false;
    }
    // Because m_finished is set here, any later challenge takes the refusal path in step().
    if (m_oauth) {
        // One message carries user and token; the server's answer ends it
        // unless it refuses the token.
        const QByteArray token = "auth=Bearer " + secret.toUtf8() + "\x01\x01";
        // For OAUTHBEARER, '=' and ',' in the user name are escaped as "=3D" and "=2C" so the GS2
        // header stays parseable; XOAUTH2 uses its own "user=" form.
        const QByteArray message = m_mechanism == "OAUTHBEARER"
            ? "n,a=" + user.toUtf8().replace('=', "=3D").replace(',', "=2C") + ",\x01" + token
            : "user=" + user.toUtf8() + '\x01' + token;
        m_initial = message.toBase64();
        m_hasInitial = true;
        m_finished = true;
        return true;
    }
    m_lib = std::make_shared<Library>();
    if (gsasl_init(&m_lib->context) != GSASL_OK) {
        m_lib->context = nullptr;
        m_error = QCoreApplication::translate("SaslClient", "Sign-in library not available");
        end();
        return false;
    }
    if (gsasl_client_start(m_lib->context, m_mechanism.constData(), &m_lib->session) != GSASL_OK) {
        m_lib->session = nullptr;
        m_error = QCoreApplication::translate("SaslClient", "Sign-in method not supported: %1")
                      .arg(QString::fromLatin1(m_mechanism));
        end();
        return false;
    }
    // The password is handed to the library, and the local UTF-8 copy is zeroed right after.
    gsasl_property_set(m_lib->session, GSASL_AUTHID, user.toUtf8().constData());
    QByteArray password = secret.toUtf8();
    gsasl_property_set(m_lib->session, GSASL_PASSWORD, password.constData());
    password.fill('\0');
    // LOGIN has no initial response, so m_hasInitial stays false.
    if (m_mechanism == "LOGIN")
        return true; // the server asks for each part
    QByteArray first;
    // This call counts as step 1, so for SCRAM the server-first message is step 2 and the
    // server-final message is step 3.
    if (step(QByteArrayView(), &first) != Result::Respond) {
        // The library could not even begin: nothing went to the server.
        return false;
    }
    // An empty initial response is sent as "=", which SASL uses to tell an empty response apart
    // from none.
    m_initial = first.isEmpty() ? QByteArray("=") : first;
    m_hasInitial = true;
    return true;
}

SaslClient::Result SaslClient::step(QByteArrayView challenge, QByteArray *response, Later later)
{
    response->clear();
    const QString notValid
        = QCoreApplication::translate("SaslClient", "Server sent a sign-in challenge that is not valid");
    // The server cannot have read an answer still being worked out.
    if (busy())
        return fail(notValid);
    const auto decoded
        = QByteArray::fromBase64Encoding(challenge.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return fail(
            QCoreApplication::translate("SaslClient", "Server sent a sign-in challenge that is not base64"));
    const QByteArray &input = *decoded;
    ++m_steps;
    // After the initial message, the only challenge OAuth expects is the server's error report; a
    // second one fails.
    if (m_oauth) {
        if (m_refusalSeen)
            return fail(QCoreApplication::translate("SaslClient", "Server went on after refusing the token"));
        // A refused token comes back as a JSON challenge; the dummy answer
        // lets the server send its final refusal.
        m_refusalSeen = true;
        const QJsonObject error = QJsonDocument::fromJson(input).object();
        const QJsonValue status = error.value(QLatin1String("status"));
        // The "status" field is kept as text or as a number, shown as at most 80 printable
        // characters; any other shape leaves the refusal text empty.
        const QByteArray text = status.isString() ? status.toString().toUtf8()
            : status.isDouble()                   ? QByteArray::number(status.toInteger())
                                                  : QByteArray();
        m_refusal = printable(text, 80);
        // OAUTHBEARER answers with a single 0x01 byte so the server can send its final refusal;
        // XOAUTH2 answers with an empty response.
        if (m_mechanism == "OAUTHBEARER")
            *response = QByteArray("\x01").toBase64();
        return Result::Respond;
    }
    if (m_finished)
        return fail(
            QCoreApplication::translate("SaslClient", "Server went on after the sign-in was complete"));
    if (!m_lib || !m_lib->session)
        return fail(QCoreApplication::translate("SaslClient", "Sign-in failed"));
    // An "e=" attribute in the server-final message is the server rejecting the proof. fail()
    // records the reason, and Refused rather than Failed lets the caller choose a fallback.
    if (isScram(m_mechanism) && m_steps == 3 && input.startsWith("e=")) {
        // The server's verdict on the proof: the password is wrong.
        fail(QCoreApplication::translate("SaslClient", "Login failured!"));
        return Result::Refused;
    }
    // The iteration count is checked before any hashing, so a server cannot make the client spend
    // an unbounded effort.
    if (isScram(m_mechanism) && m_steps == 2) {
        // The cost the server asks is weighed before any of it is paid.
        const std::optional<qint64> count = scramIterationCount(input, iterationLimit);
        if (!count)
            return fail(notValid);
        if (*count > iterationLimit)
            return fail(
                QCoreApplication::translate("SaslClient", "Server asks for an unreasonable sign-in cost"));
        m_iterations = int(*count);
        // The salted password costs that many rounds of hashing: never on
        // the caller's thread.
        stepAway(input, std::move(later));
        return Result::Pending;
    }
    QByteArray out;
    const int rc = m_lib->step(input, &out);
    return afterStep(rc, std::move(out), response);
}

void SaslClient::stepAway(const QByteArray &input, Later later)
{
    m_later = std::move(later);
    // The task holds only a weak pointer to this marker, so if the client is ended or destroyed
    // first, the lock fails and the result is wiped.
    m_busy = std::make_shared<SaslClient *>(this);
    const std::weak_ptr<SaslClient *> client = m_busy;
    QThreadPool::globalInstance()->start(
        [client, lib = m_lib, input, hook = derivationHook(), iterations = m_iterations] {
            if (hook)
                hook(iterations);
            QByteArray out;
            const int rc = lib->step(input, &out);
            // Back on the client's thread, where only it ever ends the client;
            // an application on its way out waits for this, with no client left.
            QCoreApplication *app = QCoreApplication::instance();
            if (!app) {
                out.fill('\0');
                return;
            }
            // The result is posted to the thread of the application object; afterStep and the
            // callback run there, never on the pool thread.
            QMetaObject::invokeMethod(
                app,
                [client, rc, out]() mutable {
                    const std::shared_ptr<SaslClient *> alive = client.lock();
                    if (!alive) {
                        out.fill('\0');
                        return;
                    }
                    SaslClient *self = *alive;
                    self->m_busy.reset();
                    const Later later = std::move(self->m_later);
                    // The callback is taken out before afterStep, because afterStep may call
                    // end(), which clears m_later.
                    self->m_later = nullptr;
                    QByteArray response;
                    const Result result = self->afterStep(rc, std::move(out), &response);
                    // Last: the handler may destroy the client.
                    if (later)
                        later(result, response);
                },
                Qt::QueuedConnection);
        });
}

SaslClient::Result SaslClient::afterStep(int rc, QByteArray out, QByteArray *response)
{
    // An error at SCRAM step 3 means the server's signature did not match, so it did not show it
    // knows the password.
    if (rc != GSASL_OK && rc != GSASL_NEEDS_MORE) {
        out.fill('\0');
        if (isScram(m_mechanism) && m_steps == 3)
            return fail(
                QCoreApplication::translate("SaslClient", "Server could not prove it knows the password"));
        return fail(
            QCoreApplication::translate("SaslClient", "Server sent a sign-in challenge that is not valid"));
    }
    // GSASL_NEEDS_MORE returns the answer with the exchange still open; GSASL_OK marks it finished
    // and frees the library before the last answer is sent.
    if (rc == GSASL_OK) {
        m_finished = true;
        // The password is of no more use.
        end();
    }
    *response = out.toBase64();
    out.fill('\0');
    return Result::Respond;
}

bool isAutoSignIn(const QString &signIn)
{
    const QString method = signIn.trimmed();
    return method.isEmpty() || method.compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0;
}

// Returns a mechanism name, a flag that is set where the plain password login is chosen, and an
// error text. The setting is trimmed and lowercased first, so " SCRAM-SHA-256 " matches.
SignInPlan planSignIn(const QString &signIn, const std::function<bool(QByteArrayView)> &offers,
    bool passwordTaken, bool haveToken)
{
    const QString method = signIn.trimmed().toLower();
    const auto notOffered = [](const QString &what) {
        return SignInPlan { {}, false,
            QCoreApplication::translate("SaslClient", "Server does not offer %1").arg(what) };
    };
    // In auto mode the order of preference is SCRAM-SHA-256, then PLAIN, then the password login,
    // and auto never fails.
    if (isAutoSignIn(method)) {
        // The strongest the server offers, else the password as always,
        // as far as the protocol's own rules let it go.
        if (offers("SCRAM-SHA-256"))
            return { "SCRAM-SHA-256", false, {} };
        if (offers("PLAIN"))
            return { "PLAIN", false, {} };
        return { {}, true, {} };
    }
    if (method == QLatin1String("scram-sha-256"))
        return offers("SCRAM-SHA-256") ? SignInPlan { "SCRAM-SHA-256", false, {} }
                                       : notOffered(QStringLiteral("SCRAM-SHA-256"));
    if (method == QLatin1String("plain"))
        return offers("PLAIN") ? SignInPlan { "PLAIN", false, {} } : notOffered(QStringLiteral("PLAIN"));
    if (method == QLatin1String("password"))
        return passwordTaken ? SignInPlan { {}, true, {} }
                             : notOffered(QCoreApplication::translate("SaslClient", "password sign-in"));
    // An access token is required before any OAuth mechanism is tried; OAUTHBEARER is preferred
    // over XOAUTH2.
    if (method == QLatin1String("oauth2")) {
        if (!haveToken)
            return { {}, false,
                QCoreApplication::translate("SaslClient", "No OAuth2 access token for this account") };
        if (offers("OAUTHBEARER"))
            return { "OAUTHBEARER", false, {} };
        if (offers("XOAUTH2"))
            return { "XOAUTH2", false, {} };
        return notOffered(QStringLiteral("OAuth2"));
    }
    return { {}, false,
        QCoreApplication::translate("SaslClient", "Unknown sign-in method: %1")
            .arg(SaslClient::printable(method.toUtf8(), 40)) };
}

// Only the auto setting falls back. An explicit setting gets an empty plan with no mechanism, no
// flag and no error. Otherwise PLAIN is chosen if offered, else the password login as far as
// passwordTaken allows.
SignInPlan planAfterScramRefusal(
    const QString &signIn, const std::function<bool(QByteArrayView)> &offers, bool passwordTaken)
{
    if (!isAutoSignIn(signIn))
        return {};
    if (offers("PLAIN"))
        return { "PLAIN", false, {} };
    return { {}, passwordTaken, {} };
}
