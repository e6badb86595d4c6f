/*
 * Reads server certificates into display fields and handles SHA-256 fingerprints. certificateInfo
 * parses DER with QSslCertificate, builds subject and issuer names through distinguishedName and
 * keeps the DNS and IP alternative names. It fingerprints the DER bytes with certificateSha256 and
 * formatFingerprint, and parseFingerprint reads that colon form back.
 */
#include "certinfo.h"

#include <QCryptographicHash>
#include <QSslCertificate>

namespace {

QString distinguishedName(const QSslCertificate &cert, bool issuer)
{
    // Most specific first, as people read a name.
    static const struct
    {
        QSslCertificate::SubjectInfo field;
        const char *label;
    } parts[] = {
        { QSslCertificate::CommonName, "CN" },
        { QSslCertificate::OrganizationalUnitName, "OU" },
        { QSslCertificate::Organization, "O" },
        { QSslCertificate::LocalityName, "L" },
        { QSslCertificate::StateOrProvinceName, "ST" },
        { QSslCertificate::CountryName, "C" },
        { QSslCertificate::EmailAddress, "emailAddress" },
    };
    QStringList out;
    // A field with several values gives one "label=value" entry each, and absent fields give none.
    // For example: "CN=a, O=b, O=c".
    for (const auto &part : parts) {
        const QStringList values = issuer ? cert.issuerInfo(part.field) : cert.subjectInfo(part.field);
        for (const QString &value : values)
            out << QLatin1String(part.label) + QLatin1Char('=') + value;
    }
    return out.join(QLatin1String(", "));
}

} // namespace

CertificateInfo certificateInfo(const QByteArray &der)
{
    CertificateInfo info;
    const QSslCertificate cert(der, QSsl::Der);
    // Empty or unreadable input returns all fields empty, so isNull() is true.
    if (der.isEmpty() || cert.isNull())
        return info;
    info.subject = distinguishedName(cert, false);
    info.issuer = distinguishedName(cert, true);
    const auto alternatives = cert.subjectAlternativeNames();
    for (auto it = alternatives.cbegin(); it != alternatives.cend(); ++it) {
        // Other alternative-name kinds, such as email addresses, are left out.
        if (it.key() == QSsl::DnsEntry || it.key() == QSsl::IpAddressEntry)
            info.names << it.value();
    }
    info.validFrom = cert.effectiveDate().toUTC();
    info.validTo = cert.expiryDate().toUTC();
    // The fingerprint is taken over the exact DER bytes passed in.
    info.sha256 = formatFingerprint(certificateSha256(der));
    return info;
}

QByteArray certificateSha256(const QByteArray &der)
{
    if (der.isEmpty())
        return {};
    return QCryptographicHash::hash(der, QCryptographicHash::Sha256);
}

QString formatFingerprint(const QByteArray &sha256)
{
    // Bytes 0xAB 0xCD become "AB:CD".
    return QString::fromLatin1(sha256.toHex(':').toUpper());
}

// Colons and spaces are skipped anywhere, and any other non-hex character rejects the whole text.
// Exactly 64 digits are required, giving 32 bytes, so the narrowing to char only ever sees ASCII.
QByteArray parseFingerprint(const QString &text)
{
    QByteArray hex;
    for (const QChar c : text) {
        if (c == u':' || c == u' ')
            continue;
        const char16_t u = c.unicode();
        const bool hexDigit
            = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
        if (!hexDigit)
            return {};
        hex += char(c.unicode());
    }
    if (hex.size() != 64)
        return {};
    return QByteArray::fromHex(hex);
}
