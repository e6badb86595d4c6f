#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

/// What a person needs to decide whether to trust a certificate a server
/// offered. All fields are empty when the certificate cannot be read.
struct CertificateInfo
{
    QString subject; ///< "CN=pop.example.net, O=Example"
    QString issuer; ///< same form as subject
    QStringList names; ///< the host names and addresses it is made for
    QDateTime validFrom; ///< UTC
    QDateTime validTo; ///< UTC
    QString sha256; ///< "AB:CD:..." over the DER form

    bool isNull() const { return sha256.isEmpty(); }
};

/// Reads a certificate in DER form.
CertificateInfo certificateInfo(const QByteArray &der);

/// SHA-256 over `der` (32 raw bytes); empty for empty input.
QByteArray certificateSha256(const QByteArray &der);

/// 32 raw bytes as 64 upper-case hex digits in pairs joined by colons.
QString formatFingerprint(const QByteArray &sha256);

/// Reads a SHA-256 fingerprint as people copy it: 64 hex digits in either
/// case, colons and spaces anywhere. Returns the 32 raw bytes, or an empty
/// array for anything else.
QByteArray parseFingerprint(const QString &text);
