#include "mailsession.h"

#include "saslclient.h"

bool isKnownSignIn(const QString &signIn)
{
    const QString value = signIn.trimmed().toLower();
    return value.isEmpty() || value == QLatin1String("auto") || value == QLatin1String("scram-sha-256")
        || value == QLatin1String("plain") || value == QLatin1String("password")
        || value == QLatin1String("oauth2");
}

MailSession::~MailSession() = default;

int MailSession::Go(const SessionConfig &config)
{
    if (!mayStart())
        return 0;
    ServerName = config.ServerName;
    UserName = config.UserName;
    Password = config.Password;
    Lines2Preview = config.Lines2Preview;
    ServerTimeout = config.ServerTimeout;
    security = config.security;
    TrustedCertificate = config.TrustedCertificate;
    Mailbox = config.Mailbox;
    Push = config.Push;
    SignIn = config.SignIn;
    AccessToken = config.AccessToken;
    emit starting();
    return Go();
}

void MailSession::answerChallenge(SaslClient &sasl, QByteArrayView challenge)
{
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
    if (result != SaslClient::Result::Pending)
        take(result, response);
}

std::optional<SignInPlan> MailSession::planAfterScram(const SaslClient &sasl, bool encrypted,
    const std::function<bool(QByteArrayView)> &offers, bool passwordTaken) const
{
    // In clear, a refusal may be forged to draw the password out.
    if (m_scramRetried || sasl.mechanism() != "SCRAM-SHA-256" || security == Security::None || !encrypted)
        return std::nullopt;
    const SignInPlan plan = planAfterScramRefusal(SignIn, offers, passwordTaken);
    if (plan.mechanism.isEmpty() && !plan.password)
        return std::nullopt;
    return plan;
}

void MailSession::takeRetry(const SignInPlan &plan, const QString &passwordCommand)
{
    m_scramRetried = true;
    m_scramCancelled = false;
    m_failure = Failure::None;
    m_signInNote = tr("Signed in with %1; server refused SCRAM-SHA-256")
                       .arg(plan.password ? passwordCommand : QString::fromLatin1(plan.mechanism));
}
