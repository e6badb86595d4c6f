/*
 * Describes the accounts a python-dbusmock template is started with and turns them into the one
 * JSON parameter string passed to it. Each GoaMockAccount field becomes a key of the same name in
 * that account's JSON object, and parameters() wraps the whole list as {"accounts": [...]}.
 */
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

/// One account of the GNOME Online Accounts stand-in (goamock.py, a
/// python-dbusmock template), as DBusMockService starts it.
struct GoaMockAccount
{
    QString name;
    QString id;
    QString provider;
    QString email;
    QString host;
    QString user;
    bool ssl = false;
    bool tls = false;
    bool attention = false;
    /// "oauth2" or "password".
    QString kind;
    /// GetAccessToken answers "<token>-<n>" on its n-th call.
    QString token;
    // Sent as a JSON number under "expires"; 3600 unless a test sets another value.
    int expires = 3600;
    QString password;
};

namespace GoaMock {

// The well-known bus name the mock service is registered under.
const QString Service = QStringLiteral("org.gnome.OnlineAccounts");

inline QString templatePath()
{
    // The template's file path, fixed at build time by a macro that must expand to a string
    // literal for QStringLiteral.
    return QStringLiteral(MAILVANE_GOA_MOCK);
}

inline QString objectPath(const QString &name)
{
    // The name is appended as it is, so it must already be a valid object path element; for
    // example, "a1" gives /org/gnome/OnlineAccounts/Accounts/a1.
    return QStringLiteral("/org/gnome/OnlineAccounts/Accounts/") + name;
}

inline QString parameters(const QList<GoaMockAccount> &accounts)
{
    QJsonArray list;
    for (const GoaMockAccount &a : accounts) {
        list.append(QJsonObject { { QStringLiteral("name"), a.name }, { QStringLiteral("id"), a.id },
            { QStringLiteral("provider"), a.provider }, { QStringLiteral("email"), a.email },
            { QStringLiteral("host"), a.host }, { QStringLiteral("user"), a.user },
            { QStringLiteral("ssl"), a.ssl }, { QStringLiteral("tls"), a.tls },
            { QStringLiteral("attention"), a.attention }, { QStringLiteral("kind"), a.kind },
            { QStringLiteral("token"), a.token }, { QStringLiteral("expires"), a.expires },
            { QStringLiteral("password"), a.password } });
    }
    // Compact output keeps the whole parameter on one line; an empty list gives {"accounts":[]}.
    return QString::fromUtf8(
        QJsonDocument(QJsonObject { { QStringLiteral("accounts"), list } }).toJson(QJsonDocument::Compact));
}

} // namespace GoaMock
