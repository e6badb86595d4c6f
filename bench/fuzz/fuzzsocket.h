#pragma once

// What the session fuzz targets share: the input reader, and the socket
// that checks what the session sends while the harness raises its signals.

#include "socket.h"
#include "virtualclock.h"

#include <QByteArray>

#include <algorithm>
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

/// The fuzzer's bytes, read from the front; past the end, zeros.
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
        m_pending += data;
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
    QByteArray m_pending;
    int m_state = 0;
    bool m_handshake = false;
    bool m_encrypted = false;
    int m_secretsSent = 0;
};
