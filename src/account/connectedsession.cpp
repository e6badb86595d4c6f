/*
 * Routes a socket's events to the protocol subclass. Data, errors, hang-ups and the end of the TLS
 * handshake are each checked against the protocol's stage(), then turned into takeData(),
 * failSession(), closedAfterGoodbye() or the steps after encryption. When a reply bound runs out,
 * the protocol first hears of it through boundsExpired(), and the session then fails. Shared
 * helpers classify connection failures, end a step with a given failure kind, and mask secrets in
 * server text.
 */
#include "connectedsession.h"

#include "socket.h"

#include <utility>

ConnectedSession::ConnectedSession(Socket *socket, QObject *parent)
    : MailSession(parent)
    , tcpIn(socket ? socket : new TcpSocket)
    , m_bounds([this] {
        // A bound that fires once the session has closed finds nothing to fail.
        if (stage() == Stage::Closed)
            return;
        boundsExpired();
        failSession(tr("No answer from server"));
    })
{
    // Parenting makes the session own the socket, whether it was handed in or created above.
    tcpIn->setParent(this);
    connect(tcpIn, &Socket::DataArrival, this, &ConnectedSession::socketData);
    connect(tcpIn, &Socket::Error, this, &ConnectedSession::socketError);
    connect(tcpIn, &Socket::Disconnected, this, &ConnectedSession::socketDisconnected);
    connect(tcpIn, &Socket::Encrypted, this, &ConnectedSession::socketEncrypted);
}

ConnectedSession::~ConnectedSession() = default;

void ConnectedSession::socketData()
{
    QByteArray data = tcpIn->GetData();
    if (data.isEmpty() || stage() == Stage::Closed)
        return;
    if (stage() == Stage::Handshake) {
        // Nothing may arrive in clear once encryption is under way.
        failSession(tr("Unexpected data before encryption"));
        return;
    }
    // Only data the protocol will read restarts the bound on the awaited reply.
    m_bounds.dataArrived();
    takeData(std::move(data));
}

void ConnectedSession::socketError()
{
    if (stage() == Stage::Closed)
        return;
    // Kept for the user to review and perhaps trust.
    if (stage() == Stage::Handshake)
        m_refusedCertificate = tcpIn->peerCertificate();
    failSession(tcpIn->errorText().isEmpty() ? tr("Connection failed") : tcpIn->errorText());
}

void ConnectedSession::socketDisconnected()
{
    switch (stage()) {
    case Stage::Closed:
        return;
    // After QUIT or LOGOUT a hang-up is a normal end, not a failure.
    case Stage::Goodbye:
        closedAfterGoodbye();
        return;
    default:
        failSession(tr("Connection closed by server"));
    }
}

void ConnectedSession::socketEncrypted()
{
    if (stage() != Stage::Handshake)
        return;
    liftBounds();
    // Dropping comes before either branch, so nothing read in clear is parsed as if it came
    // through TLS.
    dropReceived();
    // After STARTTLS the greeting has already come, so the capabilities are asked again. With TLS
    // from the first byte the greeting is still to come, so the bounds are armed anew for it.
    if (m_config.security == Security::StartTls) {
        askCapabilitiesAgain();
        return;
    }
    awaitGreeting();
    armBounds();
}

MailSession::Failure ConnectedSession::failureOfConnection(bool heard) const
{
    // No connection only when nothing was heard and either no greeting came or the handshake got
    // no certificate. A handshake that received a certificate and then failed is Other, since the
    // server was reached.
    const bool unheard = !heard
        && (stage() == Stage::Greeting
            || (stage() == Stage::Handshake && tcpIn->peerCertificate().isEmpty()));
    return unheard ? Failure::NoConnection : Failure::Other;
}

void ConnectedSession::refuse(Failure failure, const QString &reason)
{
    // Set before failSession(), so that call keeps this kind instead of judging its own.
    m_failure = failure;
    failSession(reason);
}

void ConnectedSession::refuseUnproven()
{
    refuse(Failure::Other, tr("Server could not prove it knows the password"));
}

void ConnectedSession::refuseToken(const QString &refusal)
{
    refuse(Failure::LoginRefused, tr("Sign-in refused: %1").arg(refusal));
}

QString ConnectedSession::withoutSecrets(QString text) const
{
    // Each secret is masked wherever it occurs in the text; an empty one is skipped.
    for (const QString &secret : { m_config.Password, m_config.AccessToken }) {
        if (!secret.isEmpty())
            text.replace(secret, QStringLiteral("****"));
    }
    return text;
}
