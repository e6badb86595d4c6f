#include "mailsession.h"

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
    emit starting();
    return Go();
}
