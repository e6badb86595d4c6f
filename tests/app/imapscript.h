#pragma once

#include "checkcycle.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

/// Steps for the scripted IMAP server as the app's tests use them: user
/// "ann" with password "secret", one-part messages "Subject <uid>" from
/// "Sender <uid> <s<uid>@example.org>", one preview line asked for.
namespace imap {

inline QList<QByteArray> login()
{
    return { "S: * OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] ready", "C: $tag LOGIN \"ann\" \"secret\"",
        "S: $tag OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] Logged in" };
}

inline QList<QByteArray> examine(int validity)
{
    return { "C: $tag EXAMINE \"INBOX\"", "S: * 5 EXISTS",
        "S: * OK [UIDVALIDITY " + QByteArray::number(validity) + "] UIDs valid",
        "S: $tag OK [READ-ONLY] done" };
}

inline QList<QByteArray> search(const QByteArray &uids)
{
    return { "C: $tag UID SEARCH UNSEEN", "S: * SEARCH " + uids, "S: $tag OK" };
}

/// A search that finds nothing unseen.
inline const QList<QByteArray> NothingUnseen { "C: $tag UID SEARCH UNSEEN", "S: * SEARCH", "S: $tag OK" };

inline const QList<QByteArray> Logout { "C: $tag LOGOUT", "S: * BYE bye", "S: $tag OK", "hangup" };

/// Header and preview fetches of one-part messages with these UIDs.
inline QList<QByteArray> fetch(const QList<int> &uids)
{
    // Runs of UIDs as ranges, as the client writes them.
    QByteArray set;
    for (qsizetype i = 0; i < uids.size();) {
        qsizetype j = i;
        while (j + 1 < uids.size() && uids.at(j + 1) == uids.at(j) + 1)
            ++j;
        set += (set.isEmpty() ? "" : ",") + QByteArray::number(uids.at(i));
        if (j > i)
            set += ':' + QByteArray::number(uids.at(j));
        i = j + 1;
    }
    QList<QByteArray> steps { "C: $tag UID FETCH " + set
        + " (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER] BODYSTRUCTURE BODY.PEEK[TEXT]<0.2304>)" };
    QByteArray all;
    for (int i = 0; i < uids.size(); ++i) {
        const QByteArray n = QByteArray::number(uids.at(i));
        const QByteArray h = "From: Sender " + n + " <s" + n + "@example.org>\r\nSubject: Subject " + n
            + "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\n";
        const QByteArray text = "First line " + n + "\r\n";
        all += "* " + QByteArray::number(i + 1) + " FETCH (UID " + n
            + " FLAGS () RFC822.SIZE 300 BODY[HEADER] {" + QByteArray::number(h.size()) + "}\r\n" + h
            + " BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 20 2 NIL NIL "
              "NIL NIL) BODY[TEXT]<0> {"
            + QByteArray::number(text.size()) + "}\r\n" + text + ")\r\n";
    }
    steps << "R: " + all << "S: $tag OK Fetch completed";
    return steps;
}

/// Watching, the server tells of `exists` messages; the client looks: the
/// unseen are `uids`, of which `uid` is new.
inline QList<QByteArray> pushRound(int exists, const QByteArray &uids, int uid)
{
    return QList<QByteArray> { "C: $tag IDLE", "S: + idling",
        "S: * " + QByteArray::number(exists) + " EXISTS", "C: DONE", "S: $tag OK" }
    + search(uids) + fetch({ uid });
}

inline QStringList subjects(const QList<NewMail> &mail)
{
    QStringList out;
    for (const NewMail &m : mail)
        out << QStringLiteral("%1:%2:%3").arg(m.account).arg(m.number).arg(m.subject);
    return out;
}

} // namespace imap
