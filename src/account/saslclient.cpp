#include "saslclient.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <gsasl.h>

namespace {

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

    ~Library()
    {
        if (session)
            gsasl_finish(session);
        if (context)
            gsasl_done(context);
    }
};

SaslClient::SaslClient() = default;
SaslClient::~SaslClient() = default;

bool SaslClient::supports(QByteArrayView mechanism)
{
    return isScram(mechanism) || isOAuth(mechanism) || mechanism == "PLAIN" || mechanism == "LOGIN";
}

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
    m_lib.reset();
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
    if (m_oauth) {
        // One message carries user and token; the server's answer ends it
        // unless it refuses the token.
        const QByteArray token = "auth=Bearer " + secret.toUtf8() + "\x01\x01";
        const QByteArray message = m_mechanism == "OAUTHBEARER"
            ? "n,a=" + user.toUtf8().replace('=', "=3D").replace(',', "=2C") + ",\x01" + token
            : "user=" + user.toUtf8() + '\x01' + token;
        m_initial = message.toBase64();
        m_hasInitial = true;
        m_finished = true;
        return true;
    }
    m_lib = std::make_unique<Library>();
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
    gsasl_property_set(m_lib->session, GSASL_AUTHID, user.toUtf8().constData());
    QByteArray password = secret.toUtf8();
    gsasl_property_set(m_lib->session, GSASL_PASSWORD, password.constData());
    password.fill('\0');
    if (m_mechanism == "LOGIN")
        return true; // the server asks for each part
    QByteArray first;
    if (step(QByteArrayView(), &first) != Result::Respond) {
        // The library could not even begin: nothing went to the server.
        return false;
    }
    m_initial = first.isEmpty() ? QByteArray("=") : first;
    m_hasInitial = true;
    return true;
}

SaslClient::Result SaslClient::step(QByteArrayView challenge, QByteArray *response)
{
    response->clear();
    const auto decoded
        = QByteArray::fromBase64Encoding(challenge.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return fail(
            QCoreApplication::translate("SaslClient", "Server sent a sign-in challenge that is not base64"));
    const QByteArray &input = *decoded;
    ++m_steps;
    if (m_oauth) {
        if (m_refusalSeen)
            return fail(QCoreApplication::translate("SaslClient", "Server went on after refusing the token"));
        // A refused token comes back as a JSON challenge; the dummy answer
        // lets the server send its final refusal.
        m_refusalSeen = true;
        const QJsonObject error = QJsonDocument::fromJson(input).object();
        const QJsonValue status = error.value(QLatin1String("status"));
        const QByteArray text = status.isString() ? status.toString().toUtf8()
            : status.isDouble()                   ? QByteArray::number(status.toInteger())
                                                  : QByteArray();
        m_refusal = printable(text, 80);
        if (m_mechanism == "OAUTHBEARER")
            *response = QByteArray("\x01").toBase64();
        return Result::Respond;
    }
    if (m_finished)
        return fail(
            QCoreApplication::translate("SaslClient", "Server went on after the sign-in was complete"));
    if (!m_lib || !m_lib->session)
        return fail(QCoreApplication::translate("SaslClient", "Sign-in failed"));
    if (isScram(m_mechanism) && m_steps == 3 && input.startsWith("e=")) {
        // The server's verdict on the proof: the password is wrong.
        fail(QCoreApplication::translate("SaslClient", "Login failured!"));
        return Result::Refused;
    }
    char *output = nullptr;
    size_t outputLength = 0;
    const int rc
        = gsasl_step(m_lib->session, input.constData(), size_t(input.size()), &output, &outputLength);
    QByteArray out(output, qsizetype(outputLength));
    if (output) {
        memset(output, 0, outputLength);
        gsasl_free(output);
    }
    if (rc != GSASL_OK && rc != GSASL_NEEDS_MORE) {
        out.fill('\0');
        if (isScram(m_mechanism) && m_steps == 3)
            return fail(
                QCoreApplication::translate("SaslClient", "Server could not prove it knows the password"));
        return fail(
            QCoreApplication::translate("SaslClient", "Server sent a sign-in challenge that is not valid"));
    }
    if (isScram(m_mechanism) && m_iterations == 0) {
        if (const char *iterations = gsasl_property_fast(m_lib->session, GSASL_SCRAM_ITER))
            m_iterations = QByteArray(iterations).toInt();
    }
    if (rc == GSASL_OK) {
        m_finished = true;
        // The password is of no more use.
        end();
    }
    *response = out.toBase64();
    out.fill('\0');
    return Result::Respond;
}

SignInPlan planSignIn(const QString &signIn, const std::function<bool(QByteArrayView)> &offers,
    bool passwordTaken, bool haveToken)
{
    const QString method = signIn.trimmed().toLower();
    const auto notOffered = [](const QString &what) {
        return SignInPlan { {}, false,
            QCoreApplication::translate("SaslClient", "Server does not offer %1").arg(what) };
    };
    if (method.isEmpty() || method == QLatin1String("auto")) {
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
