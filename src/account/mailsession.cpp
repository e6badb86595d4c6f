/*
 * Holds what every mail protocol's session does alike. It starts a session with a copy of the
 * config, and re-emits the status line and count on each change. For SASL it runs one exchange
 * step and sets the failure kind before the protocol sees the result. After a refused
 * SCRAM-SHA-256 sign-in it decides on, and records, one fallback per connection. Two free helpers
 * check a sign-in method name and turn typed text into a message number.
 */
#include "mailsession.h"

#include "numtext.h"
#include "saslclient.h"

#include <algorithm>
#include <limits>

bool isKnownSignIn(const QString &signIn)
{
    const QString value = signIn.trimmed().toLower();
    // The text is trimmed and lowered first, so " PLAIN " is known and empty stands for auto.
    return value.isEmpty() || value == QLatin1String("auto") || value == QLatin1String("scram-sha-256")
        || value == QLatin1String("plain") || value == QLatin1String("password")
        || value == QLatin1String("oauth2");
}

int readDeleteNumber(const QString &text)
{
    const qint64 number = RoundHalfEven(ReadNumber(text));
    // A rounded value beyond int's range is held at the nearest limit instead of wrapping.
    return int(std::clamp<qint64>(number, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

MailSession::~MailSession() = default;

bool MailSession::start(const SessionConfig &config)
{
    // A refused start leaves m_config untouched, so a running session keeps its own config.
    if (!mayStart())
        return false;
    m_config = config;
    // starting() comes after the config is stored, so a handler may still change the job with
    // setJob() before begin() runs.
    emit starting();
    begin();
    return true;
}

void MailSession::setJob(MailJob job, int deleteNumber)
{
    m_config.job = job;
    m_config.deleteNumber = deleteNumber;
}

void MailSession::setStatus(const QString &text)
{
    m_status = text;
    emit statusChanged(m_status);
}

void MailSession::appendStatus(QChar c)
{
    m_status += c;
    emit statusChanged(m_status);
}

void MailSession::setCount(int count)
{
    m_count = count;
    emit countChanged(count);
}

void MailSession::answerChallenge(SaslClient &sasl, QByteArrayView challenge)
{
    // One handler serves both an immediate result and one the client delivers later, so the
    // failure kind is set before saslAnswered() sees either.
    const auto take = [this](SaslClient::Result result, const QByteArray &response) {
        if (result == SaslClient::Result::Refused)
            m_failure = Failure::LoginRefused;
        else if (result == SaslClient::Result::Failed)
            // Nothing more goes to a server that broke the exchange.
            m_failure = Failure::Other;
        saslAnswered(result, response);
    };
    QByteArray response;
    const SaslClient::Result result = sasl.step(challenge, &response, take);
    // Pending means the client calls take itself later; calling it here as well would answer
    // twice.
    if (result != SaslClient::Result::Pending)
        take(result, response);
}

std::optional<SignInPlan> MailSession::planAfterScram(const SaslClient &sasl, bool encrypted,
    const std::function<bool(QByteArrayView)> &offers, bool passwordTaken) const
{
    // In clear, a refusal may be forged to draw the password out.
    if (m_scramRetried || sasl.mechanism() != "SCRAM-SHA-256" || m_config.security == Security::None
        || !encrypted)
        return std::nullopt;
    // Reached only for the first retry on this connection, a SCRAM-SHA-256 mechanism, security
    // configured and the connection encrypted. The plan then follows from the sign-in setting and
    // what the server offers.
    const SignInPlan plan = planAfterScramRefusal(m_config.SignIn, offers, passwordTaken);
    // A plan with no mechanism and no password step is no plan, so the refusal stands.
    if (plan.mechanism.isEmpty() && !plan.password)
        return std::nullopt;
    return plan;
}

void MailSession::takeRetry(const SignInPlan &plan, const QString &passwordCommand)
{
    // Marking the retry as taken makes planAfterScram() refuse a second one. Clearing the failure
    // the SCRAM refusal set lets the new attempt start clean.
    m_scramRetried = true;
    m_scramCancelled = false;
    m_failure = Failure::None;
    m_signInNote = tr("Signed in with %1; server refused SCRAM-SHA-256")
                       .arg(plan.password ? passwordCommand : QString::fromLatin1(plan.mechanism));
}
