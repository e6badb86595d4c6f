#include "imapsession.h"

#include "numtext.h"
#include "saslclient.h"
#include "socket.h"

#include <QPointer>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

/// "1:3,7,9:10" for sorted UIDs.
QByteArray uidSet(const QList<quint32> &uids)
{
    QByteArray out;
    for (qsizetype i = 0; i < uids.size();) {
        qsizetype j = i;
        while (j + 1 < uids.size() && uids.at(j + 1) == uids.at(j) + 1)
            ++j;
        if (!out.isEmpty())
            out.append(',');
        out.append(QByteArray::number(uids.at(i)));
        if (j > i)
            out.append(':').append(QByteArray::number(uids.at(j)));
        i = j + 1;
    }
    return out;
}

bool isText(const QList<ImapValue> &part, QByteArrayView subtype)
{
    return part.size() >= 2 && part.at(0).text().compare("TEXT", Qt::CaseInsensitive) == 0
        && part.at(1).text().compare(subtype, Qt::CaseInsensitive) == 0;
}

/// The path ("1.2") of the first part of `subtype` below a multipart body;
/// a message inside the message is not looked into.
QByteArray findPart(const QList<ImapValue> &body, QByteArrayView subtype, const QByteArray &prefix, int depth)
{
    if (depth > 20 || body.isEmpty() || !body.at(0).isList())
        return QByteArray();
    int number = 0;
    for (const ImapValue &child : body) {
        if (!child.isList())
            break;
        ++number;
        const QByteArray path
            = prefix.isEmpty() ? QByteArray::number(number) : prefix + '.' + QByteArray::number(number);
        if (!child.list.isEmpty() && child.list.at(0).isList()) {
            const QByteArray found = findPart(child.list, subtype, path, depth + 1);
            if (!found.isEmpty())
                return found;
        } else if (isText(child.list, subtype)) {
            return path;
        }
    }
    return QByteArray();
}

const QList<ImapValue> *partAt(const QList<ImapValue> &body, const QByteArray &path)
{
    const QList<ImapValue> *at = &body;
    for (const QByteArray &step : path.split('.')) {
        const int index = step.toInt() - 1;
        if (index < 0 || index >= at->size() || !at->at(index).isList())
            return nullptr;
        at = &at->at(index).list;
    }
    return at;
}

/// A header field value that needs no quoting stays as it is.
QByteArray paramValue(const QByteArray &value)
{
    QByteArray out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\')
            out.append('\\');
        if (c != '\r' && c != '\n')
            out.append(c);
    }
    return out + '"';
}

/// Content-Type and Content-Transfer-Encoding of one part, from its
/// structure.
QByteArray partFields(const QList<ImapValue> &part)
{
    QByteArray type = part.value(0).text().toLower() + '/' + part.value(1).text().toLower();
    const ImapValue params = part.value(2);
    for (qsizetype i = 0; i + 1 < params.list.size(); i += 2)
        type += "; " + params.list.at(i).text().toLower() + '=' + paramValue(params.list.at(i + 1).text());
    QByteArray fields = "Content-Type: " + type + "\r\n";
    const QByteArray encoding = part.value(5).text();
    if (!encoding.isEmpty())
        fields += "Content-Transfer-Encoding: " + encoding.toLower() + "\r\n";
    return fields;
}

/// The header block without the fields named, continuation lines included.
QByteArray withoutFields(const QByteArray &header, const QList<QByteArrayView> &names)
{
    QByteArray out;
    bool dropping = false;
    qsizetype at = 0;
    while (at < header.size()) {
        qsizetype end = header.indexOf('\n', at);
        end = end < 0 ? header.size() : end + 1;
        const QByteArrayView line = QByteArrayView(header).sliced(at, end - at);
        const bool continuation = !line.isEmpty() && (line[0] == ' ' || line[0] == '\t');
        if (!continuation) {
            dropping = false;
            for (const QByteArrayView name : names) {
                if (line.size() > name.size()
                    && line.first(name.size()).compare(name, Qt::CaseInsensitive) == 0
                    && line[name.size()] == ':')
                    dropping = true;
            }
        }
        if (!dropping)
            out.append(line);
        at = end;
    }
    return out;
}

/// A record shaped as a TOP reply: status line, header block, blank line,
/// the text, dot-stuffed, "." line; every line ends in CR LF, as a POP3
/// server sends it.
QByteArray makeRecord(QByteArray header, const QByteArray &body)
{
    if (!header.endsWith("\r\n\r\n") && !header.endsWith("\n\n") && !header.endsWith("\n\r\n"))
        header.append(header.endsWith('\n') ? "\r\n" : "\r\n\r\n");
    const QByteArray message = header + body;
    QByteArray record;
    record.reserve(message.size() + 16);
    record.append("+OK\r\n");
    qsizetype at = 0;
    while (at < message.size()) {
        const qsizetype lf = message.indexOf('\n', at);
        qsizetype end = lf < 0 ? message.size() : lf;
        const qsizetype next = lf < 0 ? message.size() : lf + 1;
        if (end > at && message.at(end - 1) == '\r')
            --end;
        if (message.at(at) == '.')
            record.append('.');
        record.append(message.constData() + at, end - at).append("\r\n");
        at = next;
    }
    record.append(".\r\n");
    return record;
}

} // namespace

ImapSession::ImapSession(Socket *socket, QObject *parent)
    : ConnectedSession(socket, parent)
{
    m_renewTimer.setSingleShot(true);
    connect(&m_renewTimer, &QTimer::timeout, this, [this] {
        if (m_step == Step::Idling)
            leaveIdle(false);
    });
    m_silenceTimer.setSingleShot(true);
    connect(&m_silenceTimer, &QTimer::timeout, this, [this] {
        if (m_step == Step::Idling)
            proveLink();
    });
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, [this] {
        if (m_phase == Phase::Watch && m_step == Step::Idle)
            reconnect();
    });
}

ImapSession::~ImapSession() = default;

void ImapSession::setLimits(const Limits &limits)
{
    m_limits = limits;
    m_limits.messages = std::min<int>(m_limits.messages, std::numeric_limits<qint16>::max());
    m_parser.setMaxValues(m_limits.values);
}

// ---- the socket ----

ConnectedSession::Stage ImapSession::stage() const
{
    return stageOf(m_step, Step::Idle, Step::Handshake, Step::Greeting, Step::Logout);
}

void ImapSession::boundsExpired()
{
    m_deadLink = m_phase == Phase::Watch && m_step == Step::IdleDone;
}

void ImapSession::takeData(QByteArray data)
{
    m_heard = true;
    if (m_step == Step::Idling) {
        // All that one IDLE brings counts as one reply.
        m_idleBytes += data.size();
        if (m_idleBytes > m_limits.idleBytes) {
            failSession(tr("Reply too large"));
            return;
        }
    }
    // Any bytes, a keep-alive too, show the link carries them.
    if (m_step == Step::Idling)
        m_silenceTimer.start();
    m_parser.feed(data);
    const QPointer<ImapSession> self(this);
    for (;;) {
        ImapResponse response;
        const ImapParser::Status status = m_parser.next(&response);
        if (status == ImapParser::Status::NeedMore) {
            if (m_step == Step::Idling) {
                // IDLE waits for news without a bound, but a response under
                // way must come whole within the bounds, as any reply.
                if (m_parser.buffered() == 0)
                    liftBounds();
                else if (!m_bounds.armed())
                    armBounds();
            }
            return;
        }
        if (status == ImapParser::Status::Error) {
            // A mailbox of more unseen messages than one response may list
            // says so, as one of more than a check takes.
            failSession(searching() && m_parser.errorText() == ImapParser::tooManyValuesText()
                    ? tr("Too many messages")
                    : m_parser.errorText());
            return;
        }
        if (m_step == Step::Idling && ++m_idleResponses > m_limits.idleResponses) {
            failSession(tr("Too many replies from server"));
            return;
        }
        handleResponse(response);
        // A handler may have ended the connection, started TLS, or (through
        // finished()) started another check or destroyed the session.
        if (!self || m_step == Step::Idle || m_step == Step::Handshake)
            return;
    }
}

void ImapSession::closedAfterGoodbye()
{
    finishLogout();
}

void ImapSession::dropReceived()
{
    m_parser.reset();
}

void ImapSession::askCapabilitiesAgain()
{
    m_caps.clear();
    m_capsKnown = false;
    sendCommand("CAPABILITY", Step::Capability);
}

void ImapSession::awaitGreeting()
{
    m_step = Step::Greeting;
}

// ---- starting and ending ----

bool ImapSession::mayStart() const
{
    return m_phase != Phase::Check;
}

QByteArray ImapSession::idPrefix() const
{
    return m_uidValidity == 0 ? QByteArray() : QByteArray::number(m_uidValidity) + '.';
}

void ImapSession::begin()
{
    if (m_phase == Phase::Watch)
        stopPush();
    m_phase = Phase::Check;
    m_loggedIn = false;
    m_pushRefused = false;
    m_failure = Failure::None;
    m_refusedCertificate.clear();
    m_headersDone = false;
    m_uidValidityChanged = false;
    m_clearStatusAtEnd = true;
    m_alert.clear();
    m_signInNote.clear();
    setStatus(tr("Connecting..."));

    const ServerAddress address = parseServerName(m_config.ServerName);
    if (!address.problem.isEmpty()) {
        m_failure = Failure::Other;
        setStatus(address.problem);
        endCheck();
        return;
    }
    if (m_config.security != Security::None && !tcpIn->tlsAvailable()) {
        // Never a plaintext attempt in place of the secure one.
        m_failure = Failure::Other;
        setStatus(tr("TLS is not available on this system"));
        endCheck();
        return;
    }
    m_host = address.host;
    m_port = address.port.value_or(defaultPort(Protocol::Imap, m_config.security));
    m_job = Job::Count; // read after the login
    connectNow();
}

void ImapSession::connectNow()
{
    tcpIn->Close();
    tcpIn->setLocalPort(0);
    m_parser.reset();
    m_caps.clear();
    m_capsKnown = false;
    m_heard = false;
    m_authed = false;
    // A tag of an earlier connection answers nothing on this one.
    m_tag.clear();
    m_literals.clear();
    m_sasl.reset();
    m_initialPending = false;
    m_scramRetried = false;
    m_scramCancelled = false;
    setLive(false);
    m_deadLink = false;
    m_wakePending = false;
    SessionClosed = true;
    m_step = Step::Greeting;
    armBounds();
    if (m_config.security == Security::Tls) {
        m_step = Step::Handshake;
        tcpIn->ConnectEncrypted(m_host, m_port, m_host, m_config.TrustedCertificate);
    } else {
        tcpIn->Connect(m_host, m_port);
    }
}

void ImapSession::stop()
{
    if (m_phase == Phase::Watch)
        stopPush();
    m_failure = Failure::Stopped;
    setStatus(QString());
    // Nothing is said while a handshake is under way: it would go out
    // before encryption, or not at all.
    if (m_step != Step::Idle && m_step != Step::Handshake && SessionClosed == false)
        tcpIn->SendData("z LOGOUT\r\n");
    m_phase = Phase::Check;
    closeConnection();
    m_phase = Phase::None;
    emit finished(m_failure);
}

void ImapSession::closeConnection()
{
    m_bounds.stop();
    m_renewTimer.stop();
    m_silenceTimer.stop();
    m_step = Step::Idle;
    SessionClosed = true;
    setLive(false);
    m_literals.clear();
    m_sasl.reset();
    m_searchResult.clear();
    m_searchOverflow = false;
    tcpIn->Close();
    m_parser.reset();
}

void ImapSession::endCheck()
{
    if (m_phase == Phase::Watch) {
        // Push cannot go on over this connection.
        losePush(statusText());
        return;
    }
    if (m_phase != Phase::Check)
        return;
    closeConnection();
    m_phase = Phase::None;
    // The check is wholly over before finished(): a handler may start the next
    // one or destroy this session.
    emit finished(m_failure);
}

void ImapSession::stopPush()
{
    if (m_phase != Phase::Watch)
        return;
    endWatch(m_step == Step::Idling || m_step == Step::IdleStart);
}

void ImapSession::endWatch(bool inIdle)
{
    m_reconnectTimer.stop();
    ++m_tokenAsks;
    if (m_step != Step::Idle && m_step != Step::Handshake && !SessionClosed)
        tcpIn->SendData(QByteArray(inIdle ? "DONE\r\n" : "") + "z LOGOUT\r\n");
    closeConnection();
    m_phase = Phase::None;
    if (statusText() == tr("Watching for new mail"))
        setStatus(QString());
}

void ImapSession::reconnectNow()
{
    if (m_phase != Phase::Watch)
        return;
    m_reconnectTimer.stop();
    m_backoffSeconds = ReconnectFirstSeconds;
    m_relooking = true;
    closeConnection();
    reconnect();
}

bool ImapSession::signsInWithToken() const
{
    return m_tokenSource && m_config.SignIn.compare(QLatin1String("oauth2"), Qt::CaseInsensitive) == 0;
}

void ImapSession::reconnect(bool tokenRefused)
{
    const quint64 ask = ++m_tokenAsks;
    if (!signsInWithToken()) {
        connectNow();
        return;
    }
    QPointer<ImapSession> self(this);
    m_tokenSource(tokenRefused, [self, ask](const QString &token, const QString &problem) {
        if (!self || ask != self->m_tokenAsks || self->m_phase != Phase::Watch || self->m_step != Step::Idle)
            return;
        if (token.isEmpty()) {
            // Tried again after the usual wait.
            self->losePush(problem);
            return;
        }
        self->m_config.AccessToken = token;
        self->connectNow();
    });
}

void ImapSession::losePush(const QString &reason)
{
    const bool tokenRefused
        = m_failure == Failure::LoginRefused && m_step == Step::Authenticate && signsInWithToken();
    const bool dead = std::exchange(m_deadLink, false);
    closeConnection();
    if (tokenRefused && !std::exchange(m_tokenRetried, true)) {
        // A token may be revoked or rotated before it expires: a fresh one,
        // at once and once, before the refusal counts, as a check does.
        m_failure = Failure::None;
        reconnect(true);
        return;
    }
    setStatus(reason);
    if (m_failure == Failure::LoginRefused) {
        // The password no longer works: trying again cannot help.
        m_phase = Phase::None;
    } else if (dead) {
        // Most likely the network changed under it: a new connection goes
        // the way the network goes now, so no wait.
        m_relooking = true;
        m_reconnectTimer.start(0);
    } else {
        m_relooking = true;
        m_reconnectTimer.start(m_backoffSeconds * 1000);
        m_backoffSeconds = std::min(m_backoffSeconds * 2, int(ReconnectMaxSeconds));
    }
    emit pushLost();
}

void ImapSession::failSession(const QString &reason)
{
    if (m_phase == Phase::Watch) {
        losePush(reason);
        return;
    }
    if (m_failure == Failure::None)
        m_failure = failureOfConnection(m_heard);
    setStatus(reason);
    endCheck();
}

void ImapSession::logoutAndEnd(bool clearStatus)
{
    m_clearStatusAtEnd = clearStatus;
    sendCommand("LOGOUT", Step::Logout);
}

// ---- commands and responses ----

void ImapSession::sendCommand(const QByteArray &command, Step next)
{
    m_tag = 'a' + QByteArray::number(++m_tagCount);
    m_step = next;
    m_literals.clear();
    // A SEARCH's numbers answer that command alone.
    m_searchResult.clear();
    m_searchOverflow = false;
    // One line buffer for every command: a fetch sends many.
    m_line.resize(0);
    m_line.append(m_tag).append(' ').append(command).append("\r\n");
    liftBounds();
    armBounds();
    tcpIn->SendData(m_line);
}

void ImapSession::handleResponse(const ImapResponse &r)
{
    switch (r.type) {
    case ImapResponse::Type::Continuation:
        if (!m_literals.isEmpty()) {
            tcpIn->SendData(m_literals.takeFirst());
            return;
        }
        if (m_step == Step::Authenticate) {
            authChallenge(r);
            return;
        }
        if (m_step == Step::IdleStart) {
            m_step = Step::Idling;
            m_idleResponses = 0;
            m_idleBytes = 0;
            liftBounds();
            setLive(true);
            m_backoffSeconds = ReconnectFirstSeconds;
            setStatus(tr("Watching for new mail"));
            m_renewTimer.start(m_idleRenew);
            m_silenceTimer.start(m_silence);
            if (m_wakePending)
                leaveIdle(true);
            return;
        }
        failSession(tr("Unexpected reply: %1").arg(QLatin1Char('+')));
        return;
    case ImapResponse::Type::Untagged:
        handleUntagged(r);
        return;
    case ImapResponse::Type::Tagged:
        if (m_tag.isEmpty() || r.tag != m_tag) {
            failSession(tr("Unexpected reply: %1").arg(QString::fromLatin1(r.tag.left(20))));
            return;
        }
        handleTagged(r);
        return;
    }
}

QString ImapSession::responseText(const ImapResponse &r) const
{
    const QString text = QString::fromUtf8(r.text).trimmed();
    return text.isEmpty() ? QString::fromLatin1(r.name) : text;
}

void ImapSession::showAlert(const ImapResponse &r)
{
    // The server's words, shown as they are and kept in view to the end.
    m_alert = QString::fromUtf8(r.text).trimmed();
    setStatus(m_alert);
}

void ImapSession::handleUntagged(const ImapResponse &r)
{
    if (r.code == "ALERT")
        showAlert(r);
    if (r.code == "CAPABILITY") {
        m_caps.clear();
        for (const QByteArray &c : r.codeArgs)
            m_caps.insert(c.toUpper());
        m_capsKnown = true;
    }
    if (m_step == Step::Greeting) {
        if (r.name == "OK" || r.name == "PREAUTH") {
            SessionClosed = false;
            if (r.name == "PREAUTH") {
                m_authed = true;
                m_loggedIn = m_phase == Phase::Check;
            }
            afterGreeting();
            return;
        }
        if (r.name == "BYE") {
            if (r.code == "UNAVAILABLE" || r.code == "INUSE")
                m_failure = Failure::Transient;
            failSession(responseText(r));
            return;
        }
        failSession(tr("Unexpected reply: %1").arg(QString::fromLatin1(r.name.left(20))));
        return;
    }
    if (r.name == "BYE") {
        if (m_step == Step::Logout)
            return;
        if (m_phase == Phase::Check && (r.code == "UNAVAILABLE" || r.code == "INUSE"))
            m_failure = Failure::Transient;
        failSession(responseText(r));
        return;
    }
    if (r.name == "CAPABILITY") {
        m_caps.clear();
        for (const ImapValue &v : r.data)
            m_caps.insert(v.text().toUpper());
        m_capsKnown = true;
        return;
    }
    if (r.name == "OK" && r.code == "UIDVALIDITY") {
        m_newUidValidity = r.codeArgs.value(0).toUInt();
        return;
    }
    if (r.name == "SEARCH") {
        takeSearchResult(r);
        return;
    }
    const bool change = r.name == "EXISTS" || r.name == "EXPUNGE" || r.name == "FETCH";
    if (r.name == "FETCH" && (m_step == Step::FetchHeaders || m_step == Step::FetchPreview)) {
        // The header fetch asks for the flags too; those are no news.
        if (handleFetch(r))
            return;
        // A change of flags amid a fetch is news as well.
        bool flags = false;
        for (const ImapValue &v : r.data.value(0).list)
            flags = flags || (v.isAtom() && v.bytes.compare("FLAGS", Qt::CaseInsensitive) == 0);
        if (!flags)
            return;
    }
    if (!change)
        return;
    if (m_step == Step::Idling) {
        leaveIdle(true);
        return;
    }
    // Noted while the unseen messages are being looked up: that look may
    // have missed it.
    if (m_step == Step::Search || m_step == Step::FetchHeaders || m_step == Step::FetchPreview
        || m_step == Step::IdleStart || m_step == Step::IdleDone)
        m_wakePending = true;
}

bool ImapSession::searching() const
{
    return m_step == Step::Search || m_step == Step::SearchUid || m_step == Step::SearchDeleted;
}

void ImapSession::takeSearchResult(const ImapResponse &r)
{
    // Unasked, they would be read as the answer to the next SEARCH.
    if (!searching())
        return;
    for (const ImapValue &v : r.data) {
        const qint64 n = v.number();
        if (n <= 0 || n > std::numeric_limits<quint32>::max())
            continue;
        if (m_searchResult.size() >= m_limits.messages) {
            m_searchOverflow = true;
            return;
        }
        m_searchResult.append(quint32(n));
    }
}

bool ImapSession::handleFetch(const ImapResponse &r)
{
    const QList<ImapValue> items = r.data.value(0).list;
    quint32 uid = 0;
    for (qsizetype i = 0; i + 1 < items.size(); i += 2) {
        if (items.at(i).bytes.compare("UID", Qt::CaseInsensitive) == 0) {
            const qint64 n = items.at(i + 1).number();
            if (n > 0 && n <= std::numeric_limits<quint32>::max())
                uid = quint32(n);
        }
    }
    auto it = m_pending.find(uid);
    if (uid == 0 || it == m_pending.end())
        return false;
    Pending &p = *it;
    bool answer = false;
    for (qsizetype i = 0; i + 1 < items.size(); i += 2) {
        const QByteArray key = items.at(i).bytes.toUpper();
        const ImapValue &value = items.at(i + 1);
        if (key == "BODY[HEADER]") {
            p.header = value.text();
            p.fetched = true;
            answer = m_step == Step::FetchHeaders;
        } else if (key == "FLAGS" && value.isList() && m_step == Step::FetchHeaders) {
            // Keywords are case-insensitive; mail clients and server-side
            // filters mark junk with one of these two.
            p.junk = std::any_of(value.list.cbegin(), value.list.cend(), [](const ImapValue &flag) {
                return flag.isAtom()
                    && (flag.bytes.compare("$Junk", Qt::CaseInsensitive) == 0
                        || flag.bytes.compare("Junk", Qt::CaseInsensitive) == 0);
            });
        } else if (key == "BODYSTRUCTURE" && value.isList()) {
            const QList<ImapValue> &body = value.list;
            if (!body.isEmpty() && body.at(0).isList()) {
                QByteArray path = findPart(body, "PLAIN", QByteArray(), 0);
                if (path.isEmpty())
                    path = findPart(body, "HTML", QByteArray(), 0);
                if (const QList<ImapValue> *part = path.isEmpty() ? nullptr : partAt(body, path)) {
                    p.section = path;
                    p.partFields = partFields(*part);
                }
            } else if (isText(body, "PLAIN") || isText(body, "HTML")) {
                p.section = "TEXT";
            }
        } else if (m_step == Step::FetchHeaders && key.startsWith("BODY[TEXT]") && !value.isList()) {
            p.preview = value.text();
            p.bodyStart = true;
        } else if (m_step == Step::FetchPreview && key.startsWith("BODY[") && !value.isList()) {
            p.preview = value.text();
        }
    }
    return answer;
}

void ImapSession::handleTagged(const ImapResponse &r)
{
    liftBounds();
    const bool ok = r.name == "OK";
    if (r.code == "ALERT")
        showAlert(r);
    if (ok && r.code == "CAPABILITY") {
        m_caps.clear();
        for (const QByteArray &c : r.codeArgs)
            m_caps.insert(c.toUpper());
        m_capsKnown = true;
    }
    switch (m_step) {
    case Step::Idle:
    case Step::Handshake:
    case Step::Greeting:
        // No command is out: handleResponse() lets no tag through here.
        failSession(tr("Unexpected reply: %1").arg(QString::fromLatin1(r.tag.left(20))));
        return;
    case Step::Idling:
        // The server ended IDLE on its own: look again, then idle again.
        m_renewTimer.stop();
        m_silenceTimer.stop();
        if (!ok) {
            failSession(responseText(r));
            return;
        }
        m_uidValidityChanged = false;
        searchUnseen();
        return;
    case Step::Capability:
        if (ok)
            m_capsKnown = true;
        afterCapabilities();
        return;
    case Step::StartTls:
        if (!ok) {
            setStatus(responseText(r));
            logoutAndEnd(false);
            return;
        }
        if (m_parser.buffered() > 0) {
            // Bytes sent after the go-ahead but before encryption would
            // otherwise be read as if they came through TLS.
            failSession(tr("Unexpected data before encryption"));
            return;
        }
        m_step = Step::Handshake;
        armBounds();
        tcpIn->StartTls(m_host, m_config.TrustedCertificate);
        return;
    case Step::Authenticate:
        authDone(r);
        return;
    case Step::Login:
        m_literals.clear();
        afterLogin(r);
        return;
    case Step::Examine:
    case Step::Select:
        if (!ok) {
            setStatus(responseText(r));
            if (m_phase == Phase::Watch) {
                failSession(responseText(r));
                return;
            }
            logoutAndEnd(false);
            return;
        }
        if (m_step == Step::Select && m_job == Job::MarkRead
            && m_newUidValidity != m_config.markUidValidity) {
            // The UIDs announced name other messages now, or none.
            setStatus(tr("The mailbox has changed since the announcement; nothing marked as read"));
            logoutAndEnd(false);
            return;
        }
        if (m_step == Step::Select && m_job == Job::DelOne && m_newUidValidity != m_delValidity) {
            // The UIDs of the list name other messages now.
            setStatus(tr("Message %1 is no longer on the server; nothing deleted").arg(DecimalText(m_delNo)));
            logoutAndEnd(false);
            return;
        }
        m_uidValidityChanged = false;
        if (m_newUidValidity != m_uidValidity) {
            // Another mailbox as far as ids go: nothing held is valid.
            m_uidValidityChanged = m_uidValidity != 0;
            m_uidValidity = m_newUidValidity;
            m_records.clear();
            m_unseen.clear();
        }
        if (m_step == Step::Select && m_job == Job::DelOne) {
            sendCommand("UID SEARCH UID " + QByteArray::number(m_delUid), Step::SearchUid);
            return;
        }
        if (m_step == Step::Select && m_job == Job::MarkRead) {
            sendCommand("UID SEARCH UID " + uidSet(m_found), Step::SearchUid);
            return;
        }
        searchUnseen();
        return;
    case Step::SearchUid:
        if (m_job == Job::MarkRead) {
            // Every one of them, or none: a message gone since it was
            // announced leaves the others as they are too.
            const bool allThere = ok && std::all_of(m_found.cbegin(), m_found.cend(), [this](quint32 uid) {
                return m_searchResult.contains(uid);
            });
            if (!allThere) {
                setStatus(ok ? tr("A message is no longer on the server; nothing marked as read")
                             : responseText(r));
                logoutAndEnd(false);
                return;
            }
            sendCommand("UID STORE " + uidSet(m_found) + " +FLAGS.SILENT (\\Seen)", Step::MarkSeen);
            return;
        }
        if (!ok || !m_searchResult.contains(m_delUid)) {
            setStatus(ok
                    ? tr("Message %1 is no longer on the server; nothing deleted").arg(DecimalText(m_delNo))
                    : responseText(r));
            logoutAndEnd(false);
            return;
        }
        m_found = { m_delUid };
        sendCommand("UID STORE " + QByteArray::number(m_delUid) + " +FLAGS.SILENT (\\Deleted)", Step::Store);
        return;
    case Step::Search: {
        if (!ok) {
            setStatus(responseText(r));
            if (m_phase == Phase::Watch) {
                failSession(responseText(r));
                return;
            }
            logoutAndEnd(false);
            return;
        }
        if (m_searchOverflow) {
            // More than a check takes: log out, keeping the old count.
            setStatus(tr("Too many messages"));
            logoutAndEnd(false);
            return;
        }
        QList<quint32> found = m_searchResult;
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        m_found = found;
        if (m_job == Job::Count) {
            TotalMails = qint16(found.size());
            setCount(TotalMails);
            logoutAndEnd();
            return;
        }
        if (m_job == Job::DelAll) {
            if (found.isEmpty()) {
                TotalMails = 0;
                setCount(0);
                logoutAndEnd();
                return;
            }
            TotalMails = qint16(found.size());
            setCount(TotalMails);
            setStatus(tr("Deleting ALL messages..."));
            sendCommand("UID STORE " + uidSet(found) + " +FLAGS.SILENT (\\Deleted)", Step::Store);
            return;
        }
        if (m_phase == Phase::Check) {
            TotalMails = qint16(found.size());
            setCount(TotalMails);
            setStatus(tr("Getting messages.."));
        }
        m_unseen = found;
        m_toFetch.clear();
        for (const quint32 uid : std::as_const(found)) {
            if (!m_records.contains(uid))
                m_toFetch.append(uid);
        }
        m_fetchAt = 0;
        nextFetch();
        return;
    }
    case Step::FetchHeaders:
    case Step::FetchPreview:
        if (!ok) {
            failSession(responseText(r));
            return;
        }
        fetchPreviews();
        return;
    case Step::Store:
        if (!ok) {
            setStatus(responseText(r));
            logoutAndEnd(false);
            return;
        }
        if (m_caps.contains("UIDPLUS")) {
            sendCommand("UID EXPUNGE " + uidSet(m_found), Step::Expunge);
            return;
        }
        sendCommand("UID SEARCH DELETED", Step::SearchDeleted);
        return;
    case Step::SearchDeleted: {
        // More marked than ever taken: others' are among them.
        bool onlyOurs = ok && !m_searchOverflow;
        for (const quint32 uid : std::as_const(m_searchResult))
            onlyOurs = onlyOurs && std::binary_search(m_found.cbegin(), m_found.cend(), uid);
        if (onlyOurs) {
            // Every message marked for removal is one of ours.
            sendCommand("EXPUNGE", Step::Expunge);
            return;
        }
        sendCommand("UID STORE " + uidSet(m_found) + " -FLAGS.SILENT (\\Deleted)", Step::Unflag);
        return;
    }
    case Step::MarkSeen:
        if (!ok) {
            setStatus(responseText(r));
            logoutAndEnd(false);
            return;
        }
        // The count and the list follow at once.
        searchUnseen();
        return;
    case Step::Unflag:
        setStatus(tr("This server cannot remove one message safely; nothing deleted"));
        logoutAndEnd(false);
        return;
    case Step::Expunge:
        if (!ok) {
            setStatus(responseText(r));
            logoutAndEnd(false);
            return;
        }
        removeDeleted();
        logoutAndEnd();
        return;
    case Step::IdleStart:
    case Step::IdleDone:
        if (!ok && m_step == Step::IdleStart) {
            refusePush();
            return;
        }
        if (!ok) {
            failSession(responseText(r));
            return;
        }
        if (m_step == Step::IdleStart) {
            // IDLE ended without DONE: start it again.
            startIdle();
            return;
        }
        if (m_refreshAfterIdle || m_wakePending) {
            // A look without EXAMINE: the ids keep their validity.
            m_uidValidityChanged = false;
            searchUnseen();
        } else {
            startIdle();
        }
        return;
    case Step::Logout:
        finishLogout();
        return;
    }
}

void ImapSession::finishLogout()
{
    // The status the check left stays when it was a reason; its progress
    // text goes, however the server ends the connection.
    if (!m_clearStatusAtEnd && m_failure == Failure::None)
        m_failure = Failure::Other;
    if (m_clearStatusAtEnd)
        setStatus(m_alert);
    endCheck();
}

void ImapSession::afterGreeting()
{
    setStatus(tr("Logging in.."));
    if (m_authed) {
        if (m_config.security == Security::StartTls && !tcpIn->isEncrypted()) {
            // Already in, so STARTTLS can no longer be asked for.
            setStatus(tr("Server offers no STARTTLS"));
            logoutAndEnd(false);
            return;
        }
        if (!m_capsKnown) {
            sendCommand("CAPABILITY", Step::Capability);
            return;
        }
        startMailbox();
        return;
    }
    if (!m_capsKnown) {
        sendCommand("CAPABILITY", Step::Capability);
        return;
    }
    afterCapabilities();
}

void ImapSession::afterCapabilities()
{
    if (m_authed) {
        startMailbox();
        return;
    }
    if (m_config.security == Security::StartTls && !tcpIn->isEncrypted()) {
        if (!m_caps.contains("STARTTLS")) {
            // Never a fallback to a plaintext login.
            setStatus(tr("Server offers no STARTTLS"));
            logoutAndEnd(false);
            return;
        }
        sendCommand("STARTTLS", Step::StartTls);
        return;
    }
    signIn();
}

void ImapSession::signIn()
{
    const SignInPlan plan = planSignIn(
        m_config.SignIn,
        [this](QByteArrayView mechanism) { return m_caps.contains("AUTH=" + mechanism.toByteArray()); },
        !m_caps.contains("LOGINDISABLED"), !m_config.AccessToken.isEmpty());
    startSignIn(plan);
}

void ImapSession::startSignIn(const SignInPlan &plan)
{
    if (!plan.mechanism.isEmpty())
        authenticate(plan.mechanism);
    else if (plan.password)
        login();
    else
        notOffered(plan.problem);
}

std::optional<SignInPlan> ImapSession::retryPlan() const
{
    return planAfterScram(
        *m_sasl, tcpIn->isEncrypted(),
        [this](QByteArrayView mechanism) { return m_caps.contains("AUTH=" + mechanism.toByteArray()); },
        !m_caps.contains("LOGINDISABLED"));
}

bool ImapSession::retrySignIn()
{
    const std::optional<SignInPlan> plan = retryPlan();
    if (!plan)
        return false;
    takeRetry(*plan, QStringLiteral("LOGIN"));
    m_sasl.reset();
    startSignIn(*plan);
    return true;
}

void ImapSession::notOffered(const QString &reason)
{
    setStatus(reason);
    if (m_phase == Phase::Watch) {
        // Push cannot sign in again: it ends for good.
        m_failure = Failure::LoginRefused;
        failSession(reason);
        return;
    }
    m_failure = Failure::Other;
    logoutAndEnd(false);
}

void ImapSession::authenticate(const QByteArray &mechanism)
{
    setStatus(tr("Logging in...."));
    m_sasl = std::make_unique<SaslClient>();
    const bool oauth = mechanism == "OAUTHBEARER" || mechanism == "XOAUTH2";
    if (!m_sasl->start(mechanism, m_config.UserName, oauth ? m_config.AccessToken : m_config.Password)) {
        notOffered(m_sasl->errorText());
        return;
    }
    QByteArray command = "AUTHENTICATE " + mechanism;
    // With SASL-IR the first message goes with the command, else on the
    // server's first go-ahead.
    m_initialPending = m_sasl->hasInitialResponse() && !m_caps.contains("SASL-IR");
    if (m_sasl->hasInitialResponse() && !m_initialPending)
        command += ' ' + m_sasl->initialResponse();
    sendCommand(command, Step::Authenticate);
}

void ImapSession::authChallenge(const ImapResponse &r)
{
    if (m_initialPending) {
        m_initialPending = false;
        saslAnswered(SaslClient::Result::Respond, m_sasl->initialResponse());
        return;
    }
    answerChallenge(*m_sasl, r.text.trimmed());
    // The answer is worked out under fresh bounds.
    if (m_sasl && m_sasl->busy()) {
        liftBounds();
        armBounds();
    }
}

void ImapSession::saslAnswered(SaslClient::Result result, const QByteArray &response)
{
    QByteArray line = response;
    if (result == SaslClient::Result::Refused && retryPlan()) {
        // Ended politely: the server's verdict comes first, then the next
        // method.
        m_scramCancelled = true;
        line = "*";
    } else if (result == SaslClient::Result::Refused || result == SaslClient::Result::Failed) {
        failSession(m_sasl->errorText());
        return;
    }
    liftBounds();
    armBounds();
    tcpIn->SendData(line + "\r\n");
}

void ImapSession::authDone(const ImapResponse &r)
{
    const bool ok = r.name == "OK";
    if (ok && m_sasl->acceptedUnproven()) {
        refuseUnproven();
        return;
    }
    const bool credentials = r.name == "NO" && (r.code.isEmpty() || r.code == "AUTHENTICATIONFAILED");
    if (!ok && (credentials || m_scramCancelled) && retrySignIn())
        return;
    const QString refusal = m_sasl->refusalText();
    m_sasl.reset();
    if (!ok && !refusal.isEmpty() && r.code != "UNAVAILABLE" && r.code != "INUSE" && r.code != "LIMIT") {
        refuseToken(refusal);
        return;
    }
    afterLogin(r);
}

void ImapSession::afterLogin(const ImapResponse &r)
{
    if (r.name != "OK") {
        loginRefused(r);
        return;
    }
    m_authed = true;
    m_tokenRetried = false;
    if (m_phase == Phase::Check)
        m_loggedIn = true;
    // Kept in view to the end, as an alert is.
    if (m_alert.isEmpty())
        m_alert = m_signInNote;
    // What is offered may change with the login.
    if (r.code != "CAPABILITY") {
        m_capsKnown = false;
        sendCommand("CAPABILITY", Step::Capability);
        return;
    }
    startMailbox();
}

void ImapSession::login()
{
    if (m_caps.contains("LOGINDISABLED")) {
        // No credentials go out where the server refuses them.
        setStatus(tr("Server does not allow a password login"));
        if (m_phase == Phase::Watch) {
            m_failure = Failure::LoginRefused;
            failSession(tr("Server does not allow a password login"));
            return;
        }
        logoutAndEnd(false);
        return;
    }
    setStatus(tr("Logging in...."));
    // Quoted where that is safe, else a literal: at once when the server
    // takes them so, else each after the server's go-ahead.
    const bool atOnce = m_caps.contains("LITERAL+");
    m_tag = 'a' + QByteArray::number(++m_tagCount);
    m_step = Step::Login;
    QList<QByteArray> writes;
    QByteArray current = m_tag + " LOGIN";
    for (const QByteArray &value : { m_config.UserName.toUtf8(), m_config.Password.toUtf8() }) {
        current += ' ';
        const QByteArray quoted = quotedString(value);
        if (!quoted.isEmpty()) {
            current += quoted;
        } else if (atOnce) {
            current += '{' + QByteArray::number(value.size()) + "+}\r\n" + value;
        } else {
            current += '{' + QByteArray::number(value.size()) + "}\r\n";
            writes << current;
            current = value;
        }
    }
    writes << current + "\r\n";
    m_literals = writes.mid(1);
    liftBounds();
    armBounds();
    tcpIn->SendData(writes.first());
}

void ImapSession::loginRefused(const ImapResponse &r)
{
    // Whatever the server echoes, the password or token never shows.
    const QString reason = withoutSecrets(responseText(r));
    const bool passing = r.code == "UNAVAILABLE" || r.code == "INUSE" || r.code == "LIMIT";
    if (passing) {
        // The server's reason, as plain text.
        refuse(Failure::Transient, reason);
        return;
    }
    const bool credentials = r.name == "NO"
        && (r.code.isEmpty() || r.code == "AUTHENTICATIONFAILED" || r.code == "AUTHORIZATIONFAILED"
            || r.code == "EXPIRED");
    if (credentials) {
        refuse(Failure::LoginRefused, tr("Login failured!"));
        return;
    }
    refuse(Failure::Other, reason);
}

QByteArray ImapSession::mailboxArgument() const
{
    const QByteArray name
        = encodeMailboxName(m_config.Mailbox.isEmpty() ? QStringLiteral("INBOX") : m_config.Mailbox);
    return quotedString(name);
}

void ImapSession::startMailbox()
{
    if (m_phase == Phase::Watch) {
        m_job = Job::Watch;
        m_newUidValidity = 0;
        sendCommand("EXAMINE " + mailboxArgument(), Step::Examine);
        return;
    }
    // The job is read only now, so a change during the login counts.
    m_delNo = 0;
    switch (m_config.job) {
    case MailJob::DeleteOne:
        m_job = Job::DelOne;
        m_delNo = m_config.deleteNumber;
        break;
    case MailJob::DeleteAll:
        m_job = Job::DelAll;
        break;
    case MailJob::GetHeaders:
        m_job = Job::Get;
        break;
    case MailJob::CountOnly:
        m_job = Job::Count;
        break;
    case MailJob::MarkRead:
        m_job = Job::MarkRead;
        break;
    }
    setStatus(tr("Logged in. Checking Inbox.."));
    m_newUidValidity = 0;
    if (m_job == Job::DelOne) {
        setStatus(tr("Deleting..."));
        // By its UID only: the number names a row of the last list.
        const QByteArray id
            = m_delNo > 0 && m_delNo < Messages.size() ? Messages.at(m_delNo).Uid : QByteArray();
        const qsizetype dot = id.indexOf('.');
        m_delValidity = dot > 0 ? id.left(dot).toUInt() : 0;
        m_delUid = dot > 0 ? id.mid(dot + 1).toUInt() : 0;
        if (m_delUid == 0) {
            setStatus(tr("Message %1 is no longer on the server; nothing deleted").arg(DecimalText(m_delNo)));
            logoutAndEnd(false);
            return;
        }
        sendCommand("SELECT " + mailboxArgument(), Step::Select);
        return;
    }
    if (m_job == Job::MarkRead) {
        setStatus(tr("Marking as read..."));
        m_found = m_config.markUids;
        std::sort(m_found.begin(), m_found.end());
        m_found.erase(std::unique(m_found.begin(), m_found.end()), m_found.end());
        m_found.removeAll(0);
        if (m_found.isEmpty() || m_config.markUidValidity == 0) {
            setStatus(tr("A message is no longer on the server; nothing marked as read"));
            logoutAndEnd(false);
            return;
        }
        sendCommand("SELECT " + mailboxArgument(), Step::Select);
        return;
    }
    // Looking never marks anything read; only deleting needs write access.
    sendCommand((m_job == Job::DelAll ? "SELECT " : "EXAMINE ") + mailboxArgument(),
        m_job == Job::DelAll ? Step::Select : Step::Examine);
}

void ImapSession::searchUnseen()
{
    m_wakePending = false;
    m_refreshAfterIdle = false;
    sendCommand("UID SEARCH UNSEEN", Step::Search);
}

void ImapSession::nextFetch()
{
    if (m_fetchAt >= m_toFetch.size()) {
        refreshDone();
        return;
    }
    const qsizetype count = std::min<qsizetype>(FetchChunk, m_toFetch.size() - m_fetchAt);
    m_chunk = m_toFetch.mid(m_fetchAt, count);
    m_fetchAt += count;
    m_pending.clear();
    for (const quint32 uid : std::as_const(m_chunk))
        m_pending.insert(uid, Pending());
    m_previewGroups.clear();
    // The start of the body comes along: most mail is one text part, whose
    // preview needs no second pass of the server over every message.
    // FLAGS for a junk keyword: such mail is counted, never announced.
    QByteArray items = "UID FLAGS RFC822.SIZE BODY.PEEK[HEADER] BODYSTRUCTURE";
    if (m_config.Lines2Preview > 0)
        items += " BODY.PEEK[TEXT]<0." + QByteArray::number(previewBytes()) + '>';
    sendCommand("UID FETCH " + uidSet(m_chunk) + " (" + items + ')', Step::FetchHeaders);
}

void ImapSession::fetchPreviews()
{
    if (m_step == Step::FetchHeaders) {
        // One fetch per kind of part, for the messages whose text sits there.
        for (const quint32 uid : std::as_const(m_chunk)) {
            Pending &p = m_pending[uid];
            const bool have = p.bodyStart && p.section == "TEXT";
            if (p.fetched && !p.section.isEmpty() && m_config.Lines2Preview > 0 && !have) {
                // The body's start is no text of a message of many parts.
                p.preview.clear();
                m_previewGroups[p.section].append(uid);
            }
        }
    }
    if (m_previewGroups.isEmpty()) {
        storeChunk();
        return;
    }
    const QByteArray section = m_previewGroups.firstKey();
    const QList<quint32> uids = m_previewGroups.take(section);
    const int bytes = previewBytes();
    sendCommand(
        "UID FETCH " + uidSet(uids) + " (BODY.PEEK[" + section + "]<0." + QByteArray::number(bytes) + ">)",
        Step::FetchPreview);
}

int ImapSession::previewBytes() const
{
    // Enough bytes for the lines shown, also of a wordy HTML head.
    return std::min(2048 + 256 * int(m_config.Lines2Preview), 64 * 1024);
}

void ImapSession::storeChunk()
{
    const int bytes = previewBytes();
    for (const quint32 uid : std::as_const(m_chunk)) {
        const Pending p = m_pending.value(uid);
        if (!p.fetched)
            continue; // gone from the mailbox since the search
        QByteArray header = p.header;
        if (!p.partFields.isEmpty())
            header = withoutFields(header, { "Content-Type", "Content-Transfer-Encoding" });
        QByteArray body = p.preview;
        if (body.size() >= bytes) {
            // Cut off mid-line: only whole lines, so encoded text decodes.
            const qsizetype lastLine = body.lastIndexOf('\n');
            if (lastLine >= 0)
                body.truncate(lastLine + 1);
        }
        if (!p.partFields.isEmpty()) {
            // Before the blank line that ends the block.
            qsizetype end = header.indexOf("\r\n\r\n");
            end = end < 0 ? header.size() : end + 2;
            header.insert(end, p.partFields);
        }
        MailHeader record;
        record.Body = makeRecord(header, body);
        record.Uid = QByteArray::number(m_uidValidity) + '.' + QByteArray::number(uid);
        record.junkKeyword = p.junk;
        m_records.insert(uid, record);
        if (m_phase == Phase::Check)
            appendStatus(u'.');
    }
    m_pending.clear();
    nextFetch();
}

void ImapSession::rebuildMessages()
{
    // Records of messages no longer unseen go; the rest in UID order, which
    // is the order of arrival.
    QMap<quint32, MailHeader> kept;
    Messages.resize(1);
    Messages.reserve(m_unseen.size() + 1);
    for (const quint32 uid : std::as_const(m_unseen)) {
        const auto it = m_records.constFind(uid);
        if (it == m_records.cend())
            continue;
        kept.insert(uid, *it);
        Messages.append(*it);
    }
    m_records = kept;
    TotalMails = qint16(Messages.size() - 1);
    setCount(TotalMails);
}

void ImapSession::refreshDone()
{
    const QList<QByteArray> before = fetchedIds();
    rebuildMessages();
    m_headersDone = true;
    if (m_phase == Phase::Watch) {
        const bool news = fetchedIds() != before || m_relooking;
        m_relooking = false;
        startIdle();
        if (news)
            emit changed();
        return;
    }
    if (m_config.Push && m_caps.contains("IDLE")) {
        // The check is over; its connection stays to watch.
        m_phase = Phase::Watch;
        m_backoffSeconds = ReconnectFirstSeconds;
        m_job = Job::Watch;
        setStatus(m_alert.isEmpty() ? tr("Watching for new mail") : m_alert);
        startIdle();
        emit finished(m_failure);
        return;
    }
    // Push asked for where the server offers none: checks look instead.
    m_pushRefused = m_config.Push;
    logoutAndEnd();
}

void ImapSession::startIdle()
{
    sendCommand("IDLE", Step::IdleStart);
}

void ImapSession::leaveIdle(bool refresh)
{
    m_renewTimer.stop();
    m_silenceTimer.stop();
    m_refreshAfterIdle = refresh;
    m_step = Step::IdleDone;
    // An unanswered DONE means a dead link, also where a reply may
    // otherwise take for ever.
    m_bounds.arm(m_config.ServerTimeout > 0 ? m_config.ServerTimeout : DefaultTimeoutSeconds);
    tcpIn->SendData("DONE\r\n");
}

void ImapSession::proveLink()
{
    // A link that died without a word sounds just like a quiet server.
    setLive(false);
    leaveIdle(false);
}

void ImapSession::lookNow()
{
    // For servers that report new mail late, or only after DONE.
    if (m_phase == Phase::Watch && m_step == Step::Idling)
        leaveIdle(true);
}

void ImapSession::refusePush()
{
    // Asking again would be refused again: checks look instead.
    m_pushRefused = true;
    endWatch(false);
    emit pushLost();
}

void ImapSession::setLive(bool live)
{
    if (std::exchange(m_live, live) != live)
        emit pushLiveChanged();
}

void ImapSession::removeDeleted()
{
    // The deleted messages leave the list; the numbers close up.
    for (const quint32 uid : std::as_const(m_found)) {
        m_records.remove(uid);
        m_unseen.removeAll(uid);
    }
    QVector<MailHeader> kept(1);
    for (qsizetype i = 1; i < Messages.size(); ++i) {
        const QByteArray &id = Messages.at(i).Uid;
        const quint32 uid = id.mid(id.indexOf('.') + 1).toUInt();
        if (!std::binary_search(m_found.cbegin(), m_found.cend(), uid))
            kept.append(Messages.at(i));
    }
    if (!Messages.isEmpty())
        Messages = kept;
    TotalMails = qint16(m_job == Job::DelAll ? 0 : std::max(0, TotalMails - 1));
    setCount(TotalMails);
}

QList<QByteArray> ImapSession::fetchedIds() const
{
    if (!m_headersDone)
        return {};
    QList<QByteArray> ids { QByteArray() };
    for (qsizetype i = 1; i < Messages.size(); ++i)
        ids.append(Messages.at(i).Uid);
    return ids;
}

std::pair<QString, QString> ImapSession::seenKey() const
{
    // Kept apart from a POP3 account on the same server and user.
    return { config().ServerName, config().UserName + QStringLiteral("\nimap:") + config().Mailbox };
}
