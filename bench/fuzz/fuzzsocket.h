#pragma once

// What the session fuzz targets share: the input reader, and the socket
// that checks what the session sends while the harness raises its signals.

#include "saslclient.h"
#include "socket.h"
#include "virtualclock.h"

#include <QByteArray>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

/// The running target's name, for what it prints before it aborts.
extern const char *const FuzzTargetName;

[[noreturn]] inline void violated(const char *what)
{
    std::fprintf(stderr, "%s: %s\n", FuzzTargetName, what);
    std::abort();
}

inline VirtualClock *theClock = nullptr;

/// SCRAM's iteration cap in the fuzz targets: hashing teaches them nothing.
inline constexpr int FuzzScramLimit = 64;

/// SCRAM keys handed to the worker thread so far.
inline std::atomic<int> derivations = 0;

/// Lowers the cap, and aborts when a count beyond it is worked out.
inline void capScram()
{
    SaslClient::setScramIterationLimit(FuzzScramLimit);
    SaslClient::setDerivationHook([](int iterations) {
        if (iterations <= 0 || iterations > FuzzScramLimit)
            violated("a SCRAM iteration count beyond its cap was worked out");
        ++derivations;
    });
}

/// Hands the session a SCRAM key worked out on a worker thread, as the
/// event loop would; the harness does so before time moves on. True when
/// one was worked out since the last time: the session may have moved on.
inline bool settleDerivations()
{
    static int settled = 0;
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    const int now = derivations;
    const bool any = now != settled;
    settled = now;
    return any;
}

class Input
{
public:
    Input(const uint8_t *data, size_t size)
        : m_data(data)
        , m_size(size)
    { }
    bool exhausted() const { return m_at >= m_size; }
    uint8_t next() { return m_at < m_size ? m_data[m_at++] : 0; }
    QByteArray take(size_t count)
    {
        const size_t length = std::min(count, m_size - m_at);
        const QByteArray bytes(reinterpret_cast<const char *>(m_data + m_at), qsizetype(length));
        m_at += length;
        return bytes;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

class FuzzSocket final : public Socket
{
public:
    void Close() override
    {
        m_state = 0;
        m_pending.clear();
        m_handshake = false;
        m_encrypted = false;
    }
    void setLocalPort(quint16) override { }
    void Connect(const QString &, quint16) override
    {
        m_state = 3;
        m_secretsSent = 0;
        // The greeting is awaited from here, as a reply to a command.
        lastSentAt = theClock->now();
        m_signIns = 0;
        m_clientNonce.clear();
    }
    bool SendData(const QByteArray &data) override
    {
        if (sendForbidden && (m_state != 0 || !sendToClosedAllowed))
            violated("a command was sent after the session had ended");
        if (data.isEmpty() || !data.endsWith("\r\n"))
            violated("a command left without its line end");
        if (data.contains("secret") && m_state != 0 && ++m_secretsSent > 1)
            violated("the password went out more than once on one connection");
        if (secure && !m_encrypted && m_state != 0 && isLogin(data))
            violated("a login went out before encryption");
        if (m_handshake && m_state != 0)
            violated("a command was sent during the handshake");
        if (m_state != 0 && isSignIn && isSignIn(data)) {
            // One more method only after a refused SCRAM, and only in TLS.
            if (++m_signIns > 1 && !m_encrypted)
                violated("a second sign-in on a connection in clear");
            if (m_signIns > 2)
                violated("more than one sign-in retried on a connection");
        }
        noteClientNonce(data);
        ++sent;
        lastCommand = data;
        lastSentAt = theClock->now();
        if (trace)
            std::fprintf(stderr, "%lld > %s", static_cast<long long>(theClock->now()), data.constData());
        return m_state != 0;
    }
    QByteArray GetData() override
    {
        QByteArray data;
        data.swap(m_pending);
        return data;
    }
    int State() const override { return m_state; }
    QString errorText() const override { return QStringLiteral("Fuzzed error"); }
    void ConnectEncrypted(const QString &host, quint16 port, const QString &, const QByteArray &) override
    {
        Connect(host, port);
        m_handshake = true;
    }
    void StartTls(const QString &, const QByteArray &) override
    {
        if (m_state != 0)
            m_handshake = true;
    }
    bool isEncrypted() const override { return m_encrypted; }
    QByteArray peerCertificate() const override { return {}; }
    bool tlsAvailable() const override { return true; }

    /// The handshake under way succeeds; false when none is.
    bool finishHandshake()
    {
        if (m_state == 0 || !m_handshake)
            return false;
        m_handshake = false;
        m_encrypted = true;
        // What comes next (the greeting, or the answer to what the session
        // sends now) is awaited from here.
        lastSentAt = theClock->now();
        emit Encrypted();
        return true;
    }

    // A closed connection delivers nothing and reports nothing.
    void arrive(const QByteArray &data)
    {
        if (m_state == 0)
            return;
        m_pending += expandScram(data);
        emit DataArrival(m_pending.size());
    }
    void hangUp()
    {
        if (m_state == 0)
            return;
        m_state = 0;
        emit Disconnected();
    }
    void fail()
    {
        if (m_state == 0)
            return;
        m_state = 0;
        emit Error(10053, errorText());
    }

    /// What a login command looks like on this protocol's wire.
    std::function<bool(const QByteArray &)> isLogin;
    /// The command that starts a sign-in (one per method tried).
    std::function<bool(const QByteArray &)> isSignIn;
    bool sendForbidden = false;
    /// Whether a command handed to a closed socket (dropped there) still
    /// counts as one sent after the end.
    bool sendToClosedAllowed = false;
    bool trace = false;
    /// The session was told to protect its connection.
    bool secure = false;
    int sent = 0;
    QByteArray lastCommand;
    qint64 lastSentAt = 0;

private:
    // The nonce of the client's SCRAM first message, sent as the last word
    // of a line in base64 ("n,,n=user,r=NONCE").
    void noteClientNonce(const QByteArray &line)
    {
        const QByteArray word = line.trimmed().split(' ').last();
        const QByteArray message = QByteArray::fromBase64(word);
        const qsizetype at = message.indexOf(",r=");
        if (message.startsWith("n,") && at > 0)
            m_clientNonce = message.mid(at + 3);
    }
    // "{r}rest" up to the line end stands for a SCRAM server-first message
    // on the client's nonce: base64 of "r=NONCErest". Inputs can then get
    // past the nonce check to the proof, the server's verdict and what
    // follows a refusal.
    QByteArray expandScram(QByteArray data) const
    {
        const qsizetype at = data.indexOf("{r}");
        if (at < 0 || m_clientNonce.isEmpty())
            return data;
        qsizetype end = data.indexOf("\r\n", at);
        if (end < 0)
            end = data.size();
        const QByteArray message = "r=" + m_clientNonce + data.mid(at + 3, end - at - 3);
        return data.replace(at, end - at, message.toBase64());
    }

    QByteArray m_pending;
    int m_state = 0;
    bool m_handshake = false;
    bool m_encrypted = false;
    int m_secretsSent = 0;
    int m_signIns = 0;
    QByteArray m_clientNonce;
};
