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

std::optional<QByteArray> MailSession::answerChallenge(SaslClient &sasl, QByteArrayView challenge)
{
    QByteArray response;
    switch (sasl.step(challenge, &response)) {
    case SaslClient::Result::Respond:
        return response;
    case SaslClient::Result::Refused:
        m_failure = Failure::LoginRefused;
        return std::nullopt;
    case SaslClient::Result::Failed:
        // Nothing more goes to a server that broke the exchange.
        m_failure = Failure::Other;
        return std::nullopt;
    }
    return std::nullopt;
}
