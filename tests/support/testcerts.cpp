/*
 * Builds throw-away test certificates by running the openssl command inside a fresh temporary
 * folder. create() writes a shared config, index and serial file, makes a CA and a self-signed
 * server certificate, has the CA sign the remaining server certificates from CSRs, then reads
 * every PEM and key back. All path getters derive from that folder plus a per-kind base name, so
 * they return empty until create() has made the folder. trustCa() and restoreTrust() swap the
 * process-wide default TLS configuration and are meant to be used as a pair.
 */
#include "testcerts.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// Each openssl call gets this long before run() treats it as failed.
constexpr int OpensslTimeoutMs = 30000;

// One config for every step, so the system's openssl.cnf plays no part.
const char OpensslConfig[] = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused

[ca]
default_ca = testca
[testca]
database = index.txt
new_certs_dir = issued
serial = serial.txt
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
organizationName = optional
commonName = supplied

[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash

[localhost_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:127.0.0.2

[wronghost_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example

[addressasname_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:127.0.0.1

[exampletest_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:example.test,DNS:*.example.test

[selfsigned_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
)";

QString opensslDate(const QDateTime &when)
{
    // Gives UTC digits from year to second plus a trailing Z, the form openssl ca takes for
    // -startdate and -enddate.
    return when.toUTC().toString(QStringLiteral("yyyyMMddHHmmss")) + QLatin1Char('Z');
}

} // namespace

TestCertificates::TestCertificates() = default;
TestCertificates::~TestCertificates() = default;

// A kind's .key, .csr and .pem files share this base name, so the path getters and both lambdas in
// create() rely on it being distinct per kind.
QString TestCertificates::baseName(Kind kind) const
{
    switch (kind) {
    case Kind::Localhost:
        return QStringLiteral("localhost");
    case Kind::Expired:
        return QStringLiteral("expired");
    case Kind::WrongHost:
        return QStringLiteral("wronghost");
    case Kind::SelfSigned:
        return QStringLiteral("selfsigned");
    case Kind::AddressAsName:
        return QStringLiteral("addressasname");
    case Kind::ExampleTest:
        return QStringLiteral("exampletest");
    }
    return {};
}

bool TestCertificates::run(const QStringList &arguments)
{
    QProcess openssl;
    // Relative names in the arguments resolve inside the temporary folder, which is why create()
    // passes bare names such as ca.pem.
    openssl.setWorkingDirectory(m_dir->path());
    // Merging puts openssl's stderr into readAll(), so the failure message carries its
    // diagnostics.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // A timeout, a crash and a non-zero exit all count as failure; the message records the command
    // line, QProcess's error text and whatever openssl printed.
    if (!openssl.waitForFinished(OpensslTimeoutMs) || openssl.exitStatus() != QProcess::NormalExit
        || openssl.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1 failed: %2\n%3")
                      .arg(arguments.join(u' '), openssl.errorString(),
                          QString::fromLocal8Bit(openssl.readAll()));
        return false;
    }
    return true;
}

bool TestCertificates::create()
{
    // Reset so that a repeated create() starts clean; replacing m_dir below also removes the
    // earlier temporary folder, as QTemporaryDir auto-removes by default.
    m_error.clear();
    m_unavailable = false;
    // Checked first so that a missing tool is reported through isUnavailable(), apart from other
    // failures.
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) {
        m_unavailable = true;
        m_error = QStringLiteral("the openssl command is missing (Debian package openssl)");
        return false;
    }
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        m_error = QLatin1String("cannot create a temporary folder: ") + m_dir->errorString();
        return false;
    }
    {
        // openssl ca needs an existing index database, a serial file and the issued folder named
        // in the config. The QFile objects close when this block ends, before any openssl run
        // reads the files.
        QFile config(m_dir->filePath(QStringLiteral("openssl.cnf")));
        QFile index(m_dir->filePath(QStringLiteral("index.txt")));
        QFile serial(m_dir->filePath(QStringLiteral("serial.txt")));
        if (!config.open(QIODevice::WriteOnly) || config.write(OpensslConfig) < 0
            || !index.open(QIODevice::WriteOnly) || !serial.open(QIODevice::WriteOnly)
            || serial.write("1000\n") < 0 || !QDir(m_dir->path()).mkpath(QStringLiteral("issued"))) {
            m_error = QStringLiteral("cannot prepare the openssl files in ") + m_dir->path();
            return false;
        }
    }
    // Every key is a new unencrypted (-nodes) P-256 key, so QSslKey can load it without a
    // passphrase.
    const QStringList newEcKey
        = { QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
              QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes") };
    const QString config = QStringLiteral("openssl.cnf");

    // Self-made certificates: the CA and the self-signed server.
    const auto selfSigned = [&](const QString &name, const QString &subject, const QString &extensions) {
        // req -x509 makes the key and the certificate in one step; prompt = no in the config plus
        // -subj keep it from asking anything.
        return run(QStringList { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-config"),
                       config, QStringLiteral("-extensions"), extensions }
            + newEcKey
            + QStringList { QStringLiteral("-keyout"), name + QLatin1String(".key"), QStringLiteral("-out"),
                name + QLatin1String(".pem"), QStringLiteral("-subj"), subject, QStringLiteral("-days"),
                QStringLiteral("30") });
    };
    // The CA has to exist first, because every signing step below reads ca.pem and ca.key.
    if (!selfSigned(QStringLiteral("ca"), QStringLiteral("/O=Mailvane Tests/CN=Mailvane Test CA"),
            QStringLiteral("ca_ext"))
        || !selfSigned(baseName(Kind::SelfSigned), QStringLiteral("/O=Mailvane Tests/CN=localhost"),
            QStringLiteral("selfsigned_ext")))
        return false;

    // Certificates the CA signs, with their dates set outright so that one
    // can lie in the past.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Each kind takes two steps: a CSR with a new key, then openssl ca signs it with explicit
    // start and end dates instead of -days, which is what lets Expired get a window wholly in the
    // past. -batch suppresses the confirmation prompts.
    const auto signedByCa = [&](Kind kind, const QString &commonName, const QString &extensions,
                                const QDateTime &from, const QDateTime &to) {
        const QString name = baseName(kind);
        return run(QStringList {
                       QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-config"), config }
                   + newEcKey
                   + QStringList { QStringLiteral("-keyout"), name + QLatin1String(".key"),
                       QStringLiteral("-out"), name + QLatin1String(".csr"), QStringLiteral("-subj"),
                       QStringLiteral("/O=Mailvane Tests/CN=") + commonName })
            && run({ QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-notext"),
                QStringLiteral("-config"), config, QStringLiteral("-extensions"), extensions,
                QStringLiteral("-cert"), QStringLiteral("ca.pem"), QStringLiteral("-keyfile"),
                QStringLiteral("ca.key"), QStringLiteral("-in"), name + QLatin1String(".csr"),
                QStringLiteral("-out"), name + QLatin1String(".pem"), QStringLiteral("-startdate"),
                opensslDate(from), QStringLiteral("-enddate"), opensslDate(to) });
    };
    // A day's margin either way for clocks that differ a little.
    const QDateTime from = now.addDays(-1);
    const QDateTime to = now.addDays(30);
    const QString localhostExt = QStringLiteral("localhost_ext");
    // Expired reuses localhost_ext, so it differs from Localhost only in its validity dates.
    if (!signedByCa(Kind::Localhost, QStringLiteral("localhost"), localhostExt, from, to)
        || !signedByCa(Kind::Expired, QStringLiteral("localhost"), localhostExt,
            QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC),
            QDateTime(QDate(2020, 2, 1), QTime(0, 0), Qt::UTC))
        || !signedByCa(
            Kind::WrongHost, QStringLiteral("wrong.example"), QStringLiteral("wronghost_ext"), from, to)
        || !signedByCa(
            Kind::AddressAsName, QStringLiteral("127.0.0.1"), QStringLiteral("addressasname_ext"), from, to)
        || !signedByCa(
            Kind::ExampleTest, QStringLiteral("example.test"), QStringLiteral("exampletest_ext"), from, to))
        return false;

    // A zero exit code is not taken as proof: each PEM and key is parsed back, so a file Qt cannot
    // read makes create() fail here rather than later inside a test.
    for (Kind kind : { Kind::Localhost, Kind::Expired, Kind::WrongHost, Kind::SelfSigned, Kind::AddressAsName,
             Kind::ExampleTest }) {
        if (certificate(kind).isNull() || key(kind).isNull()) {
            m_error = QStringLiteral("cannot read back ") + certPath(kind);
            return false;
        }
    }
    if (caCertificate().isNull()) {
        m_error = QStringLiteral("cannot read back ") + caPath();
        return false;
    }
    return true;
}

QString TestCertificates::caPath() const
{
    // Empty until create() has made the temporary folder.
    return m_dir ? m_dir->filePath(QStringLiteral("ca.pem")) : QString();
}

QSslCertificate TestCertificates::caCertificate() const
{
    // fromPath can return several certificates, and the first is taken; an empty list gives a
    // default, null certificate, which create() checks for.
    return QSslCertificate::fromPath(caPath()).value(0);
}

QString TestCertificates::certPath(Kind kind) const
{
    return m_dir ? m_dir->filePath(baseName(kind) + QLatin1String(".pem")) : QString();
}

QString TestCertificates::keyPath(Kind kind) const
{
    return m_dir ? m_dir->filePath(baseName(kind) + QLatin1String(".key")) : QString();
}

QSslCertificate TestCertificates::certificate(Kind kind) const
{
    return QSslCertificate::fromPath(certPath(kind)).value(0);
}

QSslKey TestCertificates::key(Kind kind) const
{
    // An unopenable file gives a null key; otherwise the file is parsed as an EC key in PEM,
    // QSslKey's default encoding.
    QFile file(keyPath(kind));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QSslKey(&file, QSsl::Ec);
}

QByteArray TestCertificates::sha256(Kind kind) const
{
    // Reads the file again on every call; the digest covers the DER encoding, not the PEM text.
    return QCryptographicHash::hash(certificate(kind).toDer(), QCryptographicHash::Sha256);
}

QSslConfiguration TestCertificates::trustCa() const
{
    const QSslConfiguration previous = QSslConfiguration::defaultConfiguration();
    QSslConfiguration config = previous;
    // Setting the list replaces the system roots, so only this CA's certificates verify.
    config.setCaCertificates({ caCertificate() });
    QSslConfiguration::setDefaultConfiguration(config);
    // The caller keeps this and hands it to restoreTrust(), so later code gets back the trust it
    // had before.
    return previous;
}

void TestCertificates::restoreTrust(const QSslConfiguration &previous)
{
    QSslConfiguration::setDefaultConfiguration(previous);
}
