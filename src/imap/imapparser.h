#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

/// One value of an IMAP response: an atom (numbers, flags and section
/// names such as "BODY[HEADER]<0>" included), a string (quoted or literal,
/// its bytes unescaped), NIL or a parenthesised list.
struct ImapValue
{
    enum class Kind { Atom, String, Nil, List };
    Kind kind = Kind::Nil;
    QByteArray bytes;
    QList<ImapValue> list;

    bool isAtom() const { return kind == Kind::Atom; }
    bool isString() const { return kind == Kind::String; }
    bool isNil() const { return kind == Kind::Nil; }
    bool isList() const { return kind == Kind::List; }
    /// Atom or string bytes; empty for NIL and lists.
    QByteArray text() const { return kind == Kind::Atom || kind == Kind::String ? bytes : QByteArray(); }
    /// The atom as a number; -1 when it is none or does not fit 63 bits.
    qint64 number() const;
};

/// One complete response from the server.
struct ImapResponse
{
    enum class Type { Untagged, Tagged, Continuation };
    Type type = Type::Untagged;
    /// The tag of a tagged response.
    QByteArray tag;
    /// Upper case: "OK", "NO", "BAD", "BYE", "PREAUTH" for a status
    /// response; "CAPABILITY", "SEARCH", "FLAGS", "EXISTS", "EXPUNGE",
    /// "FETCH", ... for data. Empty for a continuation.
    QByteArray name;
    /// The number before "EXISTS", "EXPUNGE", "FETCH", "RECENT"; -1 when none.
    qint64 number = -1;
    /// The response code of a status response or continuation, upper case
    /// ("UIDVALIDITY", "ALERT", ...), and its arguments as sent, split at
    /// blanks; empty when none.
    QByteArray code;
    QList<QByteArray> codeArgs;
    /// The human-readable text of a status response or continuation.
    QByteArray text;
    /// The values after the name of a data response.
    QList<ImapValue> data;

    bool isStatus() const
    {
        return name == "OK" || name == "NO" || name == "BAD" || name == "BYE" || name == "PREAUTH";
    }
};

/// Splits what the server sends into responses, incrementally: feed() the
/// bytes as they arrive, next() hands out each response once all its bytes
/// are in. It never looks past the bytes fed so far; with a response
/// incomplete it answers NeedMore and resumes where it stopped when more
/// arrives, so bytes are scanned once however finely they trickle in. A
/// response (its literals included) may hold at most MaxResponseBytes; a
/// literal's announced size is checked against that before anything waits
/// for it. A response may hold at most maxValues() values (each value,
/// list and response-code argument counts), so that its memory is bounded by
/// what it says, not only by its bytes. Once it has answered Error it stays
/// there.
class ImapParser
{
public:
    static constexpr qsizetype MaxResponseBytes = 16 * 1024 * 1024;
    /// Lists deeper than this are refused (the parse recurses).
    static constexpr int MaxDepth = 100;
    /// Values one response may hold: far more than a real one needs, and
    /// a few megabytes however short the values are.
    static constexpr int MaxValues = 100000;

    enum class Status { NeedMore, Response, Error };

    void feed(QByteArrayView data);
    /// The next complete response into `out`.
    Status next(ImapResponse *out);
    /// Why the input was refused; empty before an Error.
    QString errorText() const { return m_error; }
    /// The refusal of a response that holds more than maxValues() values.
    static QString tooManyValuesText();
    /// Bytes fed but not handed out as a response yet.
    qsizetype buffered() const { return m_buffer.size() - m_start; }
    /// Drops everything fed and any error.
    void reset();

    /// MaxValues unless a test made it smaller.
    int maxValues() const { return m_maxValues; }
    void setMaxValues(int count) { m_maxValues = count; }

    /// Parses one complete response (its final CR LF included, literals
    /// inline). False with `error` set when it is malformed or holds more
    /// than `maxValues` values.
    static bool parseResponse(
        QByteArrayView bytes, ImapResponse *out, QString *error, int maxValues = MaxValues);

private:
    Status fail(const QString &why);

    QByteArray m_buffer;
    /// Where the response being framed begins in m_buffer.
    qsizetype m_start = 0;
    /// Where the framing scan resumes.
    qsizetype m_scan = 0;
    /// Where the current line (after the last literal) begins.
    qsizetype m_lineStart = 0;
    /// Bytes of a literal still to come.
    qsizetype m_literalLeft = 0;
    int m_maxValues = MaxValues;
    QString m_error;
};

/// A mailbox name as IMAP sends it: modified UTF-7 (ASCII as is, "&" as
/// "&-", everything else as "&" + modified base64 of UTF-16 + "-").
QByteArray encodeMailboxName(const QString &name);

/// A string argument as the shortest safe form: an atom-free quoted string
/// when every byte is printable 7-bit, else empty (the caller sends a
/// literal instead).
QByteArray quotedString(QByteArrayView bytes);
