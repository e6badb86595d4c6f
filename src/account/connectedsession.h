#pragma once

#include "mailsession.h"
#include "replybounds.h"

#include <QByteArray>
#include <QString>

class Socket;

/// A MailSession that talks to its server over one socket: what every
/// protocol does alike with it. It owns the socket and the bounds on the
/// reply awaited, and takes the socket's errors, hang-ups and TLS handshake
/// so that each protocol ends a connection the same way; the protocol
/// reads the data and says where it stands.
class ConnectedSession : public MailSession
{
    Q_OBJECT
public:
    /// `socket` (taken over) or, when null, a TCP socket of its own.
    explicit ConnectedSession(Socket *socket, QObject *parent = nullptr);
    ~ConnectedSession() override;

    QByteArray refusedCertificate() const override { return m_refusedCertificate; }
    Socket *socket() const override { return tcpIn; }

protected:
    /// Where the protocol stands, as far as the socket is concerned.
    enum class Stage {
        /// No connection (between sessions, or a lost one waits).
        Closed,
        /// The TLS handshake is under way: nothing may come in clear.
        Handshake,
        /// Connected, the server's greeting awaited.
        Greeting,
        /// The goodbye (QUIT, LOGOUT) is out.
        Goodbye,
        /// Anything else.
        Talking,
    };
    virtual Stage stage() const = 0;
    /// The stage of a protocol's own step, given which of its steps are
    /// the closed one, the handshake, the greeting and the goodbye.
    template <typename Step>
    static Stage stageOf(Step step, Step closed, Step handshake, Step greeting, Step goodbye)
    {
        if (step == closed)
            return Stage::Closed;
        if (step == handshake)
            return Stage::Handshake;
        if (step == greeting)
            return Stage::Greeting;
        return step == goodbye ? Stage::Goodbye : Stage::Talking;
    }
    /// Ends the session (or the connection) for `reason`; the failure kind
    /// stays when set, else is the protocol's to judge.
    virtual void failSession(const QString &reason) = 0;
    /// The server hung up after the goodbye, as a server may.
    virtual void closedAfterGoodbye() = 0;
    /// Data came, with the socket talking: the protocol's to read.
    virtual void takeData(QByteArray data) = 0;
    /// Encryption is up: whatever was read in clear is dropped.
    virtual void dropReceived() = 0;
    /// After STARTTLS: what was learnt in clear is not trusted any more,
    /// so the server is asked again inside the encrypted connection.
    virtual void askCapabilitiesAgain() = 0;
    /// After TLS from the first byte: the greeting comes encrypted.
    virtual void awaitGreeting() = 0;
    /// A bound on the reply ran out, just before the session fails for it.
    virtual void boundsExpired() { }

    /// Nothing came from the server yet (`heard` false) where it should
    /// have (the greeting, or a handshake that brought no certificate): the
    /// way there failed, not the account.
    Failure failureOfConnection(bool heard) const;
    /// Ends the session for a refused or failed step: `failure` and the
    /// status line `reason`.
    void refuse(Failure failure, const QString &reason);
    /// After a SASL exchange the server accepted without its proof: no mail
    /// command goes to it.
    void refuseUnproven();
    /// After the server refused a token: its own status, as plain text.
    void refuseToken(const QString &refusal);
    /// `text` with the password and the token masked, for a server's reply
    /// that may echo them.
    QString withoutSecrets(QString text) const;

    /// Starts both bounds for the reply now awaited.
    void armBounds() { m_bounds.arm(m_config.ServerTimeout); }
    /// Lifts the bounds; the timer itself may run on and then finds nothing
    /// to do, which costs less than stopping it after every reply.
    void liftBounds() { m_bounds.lift(); }

    Socket *tcpIn;
    ReplyBounds m_bounds;
    /// The certificate (DER) the server offered when the last connection
    /// stopped in the TLS handshake; empty otherwise.
    QByteArray m_refusedCertificate;

private:
    void socketData();
    void socketError();
    void socketDisconnected();
    void socketEncrypted();
};
