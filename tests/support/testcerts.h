#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

#include <memory>

class QTemporaryDir;

/// Throw-away certificates for TLS tests, made with the `openssl` command in
/// a private temporary folder that goes with the object: a CA of its own and
/// server certificates (EC P-256 keys, PEM files) for the cases tests need.
/// Nothing is added to the system's trust store; trustCa() makes this
/// process alone trust the CA.
class TestCertificates
{
public:
    enum class Kind {
        /// Signed by the CA for DNS:localhost, IP:127.0.0.1 and IP:127.0.0.2
        /// (the TLS Dovecot listens on the latter), valid now.
        Localhost,
        /// As Localhost, but its validity ended in 2020.
        Expired,
        /// Signed by the CA, valid now, made for wrong.example only.
        WrongHost,
        /// Made for localhost and 127.0.0.1 and signed by its own key.
        SelfSigned,
        /// Signed by the CA with "127.0.0.1" as common name and as DNS name,
        /// but no address entry.
        AddressAsName,
        /// Signed by the CA for DNS:example.test and DNS:*.example.test, for
        /// tests that route made-up names to loopback.
        ExampleTest,
    };

    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates &) = delete;
    TestCertificates &operator=(const TestCertificates &) = delete;

    /// Makes everything; false on failure (errorString() says why,
    /// isUnavailable() tells that the openssl command is missing).
    bool create();
    QString errorString() const { return m_error; }
    bool isUnavailable() const { return m_unavailable; }

    QString caPath() const;
    QSslCertificate caCertificate() const;

    QString certPath(Kind kind) const;
    QString keyPath(Kind kind) const;
    QSslCertificate certificate(Kind kind) const;
    QSslKey key(Kind kind) const;
    /// SHA-256 over the certificate's DER form, 32 raw bytes.
    QByteArray sha256(Kind kind) const;

    /// Makes every TLS connection this process sets up from now on trust the
    /// CA (and only the CA: no system roots) by changing the process's
    /// default TLS configuration. Returns what it replaced, for
    /// restoreTrust().
    QSslConfiguration trustCa() const;
    static void restoreTrust(const QSslConfiguration &previous);

private:
    bool run(const QStringList &arguments);
    QString baseName(Kind kind) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_error;
    bool m_unavailable = false;
};
