#include "popsession.h"

#include "numtext.h"
#include "socket.h"
#include "stripui.h"

#include <algorithm>
#include <limits>

namespace {

constexpr QByteArrayView Terminator = "\r\n.\r\n";

int boundMs(qint64 seconds)
{
    return int(std::min<qint64>(seconds * 1000, std::numeric_limits<int>::max()));
}

} // namespace

PopSession::PopSession(StripUi *strip, Socket *socket, QObject *parent)
    : QObject(parent)
    , m_strip(strip)
    , tcpIn(socket ? socket : new TcpSocket)
{
    tcpIn->setParent(this);
    connect(tcpIn, &Socket::DataArrival, this, &PopSession::tcpIn_DataArrival);
    connect(tcpIn, &Socket::Error, this, &PopSession::tcpIn_Error);
    connect(tcpIn, &Socket::Disconnected, this, &PopSession::tcpIn_Disconnected);
    connect(tcpIn, &Socket::Encrypted, this, &PopSession::tcpIn_Encrypted);
    m_idleTimer.setSingleShot(true);
    m_replyTimer.setSingleShot(true);
    const auto timedOut = [this] {
        if (m_step != Step::Idle)
            failSession(QStringLiteral("No answer from server"));
    };
    connect(&m_idleTimer, &QTimer::timeout, this, timedOut);
    connect(&m_replyTimer, &QTimer::timeout, this, timedOut);
}

PopSession::~PopSession() = default;

void PopSession::armTimers()
{
    if (ServerTimeout <= 0)
        return;
    m_idleTimer.start(boundMs(ServerTimeout));
    m_replyTimer.start(boundMs(qint64(ServerTimeout) * ReplyBoundFactor));
}

void PopSession::stopTimers()
{
    m_idleTimer.stop();
    m_replyTimer.stop();
}

void PopSession::tcpIn_DataArrival()
{
    QByteArray data = tcpIn->GetData();
    if (data.isEmpty() || m_step == Step::Idle)
        return;
    if (m_step == Step::Handshake) {
        // Nothing may arrive in clear once encryption is under way.
        failSession(QStringLiteral("Unexpected data before encryption"));
        return;
    }
    if (m_idleTimer.isActive())
        m_idleTimer.start();
    // Every byte counts against the bound, also those skipped below.
    m_received += data.size();
    if (m_received > MaxReplyBytes) {
        failSession(QStringLiteral("Reply too large"));
        return;
    }
    m_lineOpen = !data.endsWith('\n');
    if (m_skipLineRest) {
        // The tail of a status line that was taken on its first three
        // characters: it belongs to no command sent since.
        const qsizetype end = data.indexOf('\n');
        if (end < 0)
            return;
        m_skipLineRest = false;
        data.remove(0, end + 1);
        if (data.isEmpty())
            return;
    }
    Reply += data;
    judgeReply();
}

void PopSession::judgeReply()
{
    const QByteArrayView head = QByteArrayView(Reply).first(std::min<qsizetype>(3, Reply.size()));
    const bool ok = head == "+OK";
    const bool err = head == "-ER";
    if (m_mode == MultiLine) {
        if (err || Reply.endsWith(Terminator)) {
            handleReply(err ? QByteArray("-ER") : QByteArray());
            return;
        }
    } else if ((ok || err) && (m_mode == StatusLine || Reply.contains("\r\n"))) {
        handleReply(head.toByteArray());
        return;
    }
    if (head.size() == 3 && !ok && !err) {
        // Neither "+OK" nor "-ER": the head never changes before the next
        // command, so this reply could only end by the timeout.
        const QByteArray line = Reply.left(Reply.indexOf("\r\n")).left(60);
        failSession(QLatin1String("Unexpected reply: ") + QString::fromLatin1(line));
    }
}

void PopSession::tcpIn_Error(int, const QString &)
{
    if (m_step == Step::Idle)
        return;
    // Kept for the user to review and perhaps trust.
    if (m_step == Step::Handshake)
        m_refusedCertificate = tcpIn->peerCertificate();
    failSession(tcpIn->errorText().isEmpty() ? QStringLiteral("Connection failed") : tcpIn->errorText());
}

void PopSession::tcpIn_Disconnected()
{
    if (m_step == Step::Idle)
        return;
    if (m_step == Step::Quit) {
        // A hang-up after QUIT is how a session ends anyway.
        handleReply(QByteArray());
        return;
    }
    failSession(QStringLiteral("Connection closed by server"));
}

void PopSession::tcpIn_Encrypted()
{
    if (m_step != Step::Handshake)
        return;
    stopTimers();
    Reply.clear();
    m_received = 0;
    m_lineOpen = false;
    m_skipLineRest = false;
    if (security == Security::StartTls) {
        // Whatever was learnt in clear is not trusted any more; the login
        // goes on inside the encrypted connection.
        SendCommand(QStringLiteral("USER ") + UserName, Step::User, StatusLine);
        return;
    }
    // TLS from the first byte: the greeting comes encrypted.
    m_step = Step::Greeting;
    m_mode = StatusLine;
    armTimers();
}

void PopSession::SendCommand(const QString &command, Step next, WaitMode mode)
{
    Reply.clear();
    m_received = 0;
    m_skipLineRest = m_lineOpen;
    m_step = next;
    m_mode = mode;
    // Characters outside Latin-1 go out as "?".
    tcpIn->SendData((command + QLatin1String("\r\n")).toLatin1());
    armTimers();
}

void PopSession::finish()
{
    stopTimers();
    m_step = Step::Idle;
    // The session is wholly over before Done: a handler sees the final
    // status and may start the next session or destroy this one.
    SessionClosed = true;
    tcpIn->Close();
    emit Done();
}

void PopSession::endNow()
{
    finish();
}

void PopSession::failSession(const QString &reason)
{
    m_strip->setLblInfo(reason);
    finish();
}

int PopSession::Go()
{
    if (m_strip->Checked() == 0 || !SessionClosed || m_step != Step::Idle)
        return 0;
    m_loggedIn = false;
    m_strip->setLblInfo(QStringLiteral("Connecting..."));
    // Whatever the socket still holds is dropped; a closed one ignores it.
    tcpIn->SendData(QByteArrayLiteral("QUIT\r\n"));
    tcpIn->Close();
    tcpIn->setLocalPort(0);
    m_lineOpen = false;
    Reply.clear();
    m_received = 0;
    m_skipLineRest = false;
    m_step = Step::Greeting;
    m_mode = StatusLine;

    m_refusedCertificate.clear();

    const ServerAddress address = parseServerName(ServerName);
    if (!address.problem.isEmpty()) {
        failSession(address.problem);
        return 1;
    }
    m_host = address.host;
    const quint16 port = address.port.value_or(defaultPort(security));
    if (security != Security::None && !tcpIn->tlsAvailable()) {
        // Never a plaintext attempt in place of the secure one.
        failSession(QStringLiteral("TLS is not available on this system"));
        return 1;
    }
    armTimers();
    if (security == Security::Tls) {
        // The waits of the session begin once the handshake is done; the
        // handshake itself is under the same bounds.
        m_step = Step::Handshake;
        tcpIn->ConnectEncrypted(m_host, port, m_host, TrustedCertificate);
    } else {
        tcpIn->Connect(m_host, port);
    }
    return 1;
}

void PopSession::StopIt()
{
    m_strip->setLblInfo(QString());
    tcpIn->SendData(QByteArrayLiteral("QUIT\r\n"));
    Reply.clear();
    finish();
}

void PopSession::handleReply(const QByteArray &status)
{
    stopTimers();
    const bool ok = status == "+OK";
    switch (m_step) {
    case Step::Idle:
        return;
    case Step::Greeting:
        SessionClosed = false;
        m_strip->setLblInfo(QStringLiteral("Logging in.."));
        if (!ok) {
            // What the server sent says why.
            m_strip->setLblInfo(QString::fromLatin1(Reply));
            endNow();
            return;
        }
        if (security == Security::StartTls) {
            SendCommand(QStringLiteral("CAPA"), Step::Capa, MultiLine);
            return;
        }
        SendCommand(QStringLiteral("USER ") + UserName, Step::User, StatusLine);
        return;
    case Step::Capa: {
        bool offered = false;
        if (status != "-ER") {
            for (const QByteArray &line : Reply.split('\n')) {
                if (line.trimmed().toUpper() == "STLS")
                    offered = true;
            }
        }
        if (!offered) {
            // Never a fallback to a plaintext login.
            m_strip->setLblInfo(QStringLiteral("Server offers no STARTTLS"));
            quitAndEnd(false);
            return;
        }
        SendCommand(QStringLiteral("STLS"), Step::Stls, WholeStatusLine);
        return;
    }
    case Step::Stls: {
        const qsizetype lineEnd = Reply.indexOf("\r\n");
        if (!ok) {
            m_strip->setLblInfo(QString::fromLatin1(Reply.left(lineEnd)));
            quitAndEnd(false);
            return;
        }
        if (lineEnd + 2 != Reply.size()) {
            // Bytes sent after the go-ahead but before encryption would
            // otherwise be read as if they came through TLS.
            failSession(QStringLiteral("Unexpected data before encryption"));
            return;
        }
        m_step = Step::Handshake;
        armTimers();
        tcpIn->StartTls(m_host, TrustedCertificate);
        return;
    }
    case Step::Handshake:
        return;
    case Step::User:
        if (!ok) {
            m_strip->setLblInfo(QStringLiteral("Login failured!"));
            endNow();
            return;
        }
        m_strip->setLblInfo(QStringLiteral("Logging in...."));
        SendCommand(QStringLiteral("PASS ") + Password, Step::Pass, StatusLine);
        return;
    case Step::Pass:
        if (!ok) {
            m_strip->setLblInfo(QStringLiteral("Login failured!"));
            endNow();
            return;
        }
        m_loggedIn = true;
        startMailbox();
        return;
    case Step::Stat: {
        if (!ok) {
            m_strip->setLblMailNo(QString());
            m_strip->setLblInfo(QString::fromLatin1(Reply));
            endNow();
            return;
        }
        qint64 count = 0;
        if (Reply.startsWith("+OK ")) {
            for (qsizetype i = 4; i < Reply.size() && Reply[i] >= '0' && Reply[i] <= '9'; ++i) {
                count = count * 10 + (Reply[i] - '0');
                if (count > std::numeric_limits<qint16>::max())
                    break;
            }
        }
        if (count > std::numeric_limits<qint16>::max()) {
            // Does not fit the 16-bit count: log out, keeping the old count.
            m_strip->setLblInfo(QStringLiteral("Too many messages"));
            quitAndEnd(false);
            return;
        }
        TotalMails = qint16(count);
        m_strip->setLblMailNo(DecimalText(TotalMails));
        if (TotalMails == 0) {
            m_strip->setLblMailNo(QStringLiteral("0"));
            quitAndEnd();
            return;
        }
        if (m_countOnly) {
            quitAndEnd();
            return;
        }
        m_strip->setLblInfo(QStringLiteral("Getting mail list.."));
        m_index = 0;
        if (m_delAll) {
            m_strip->setLblInfo(QStringLiteral("Deleting ALL messages..."));
            m_index = 1;
            SendCommand(QStringLiteral("DELE 1"), Step::DeleAll, StatusLine);
        } else if (m_delNo <= 0) {
            m_strip->setLblInfo(QStringLiteral("Getting messages.."));
            nextTop();
        } else {
            m_strip->setLblInfo(QStringLiteral("Deleting..."));
            SendCommand(QStringLiteral("DELE ") + DecimalText(m_delNo), Step::Dele, StatusLine);
        }
        return;
    }
    case Step::DeleAll:
        // The replies are not judged.
        m_strip->setLblMailNo(DecimalText(TotalMails - m_index));
        if (m_index < TotalMails) {
            ++m_index;
            SendCommand(QStringLiteral("DELE ") + DecimalText(m_index), Step::DeleAll, StatusLine);
        } else {
            quitAndEnd();
        }
        return;
    case Step::Dele:
        m_strip->setLblMailNo(DecimalText(TotalMails - 1));
        quitAndEnd();
        return;
    case Step::Top:
        // A copy of its own: Reply may share the socket's read block, which
        // is many times the size of one reply.
        Messages[m_index].Body = QByteArray(Reply.constData(), Reply.size());
        nextTop();
        return;
    case Step::Quit:
        if (m_clearStatusAtEnd)
            m_strip->setLblInfo(QString());
        finish();
        return;
    }
}

void PopSession::startMailbox()
{
    // The job is read only now, so a change during the login counts.
    m_delAll = false;
    m_delNo = 0;
    if (m_strip->optDel()) {
        const qint64 number = RoundHalfEven(ReadNumber(m_strip->txtDelNo()));
        m_delNo = qint32(std::clamp<qint64>(
            number, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
    } else if (m_strip->optDelAll()) {
        m_delAll = true;
    }
    // No job chosen: count the messages and log out.
    m_countOnly = !m_strip->optDel() && !m_strip->optDelAll() && !m_strip->optGet();
    m_strip->setLblInfo(QStringLiteral("Logged in. Checking Inbox.."));
    // The count is read from the line, so the whole line must be in.
    SendCommand(QStringLiteral("STAT"), Step::Stat, WholeStatusLine);
}

void PopSession::nextTop()
{
    if (m_index >= TotalMails) {
        quitAndEnd();
        return;
    }
    ++m_index;
    m_strip->setLblInfo(m_strip->lblInfo() + u'.');
    Messages.resize(m_index + 1);
    SendCommand(QStringLiteral("TOP ") + DecimalText(m_index) + u' ' + DecimalText(Lines2Preview), Step::Top,
        MultiLine);
}

void PopSession::quitAndEnd(bool clearStatus)
{
    m_clearStatusAtEnd = clearStatus;
    SendCommand(QStringLiteral("QUIT"), Step::Quit, StatusLine);
}
