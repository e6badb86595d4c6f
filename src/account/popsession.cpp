#include "popsession.h"

#include "eventpump.h"
#include "numtext.h"
#include "socket.h"
#include "stripui.h"

#include <algorithm>
#include <limits>

namespace {

constexpr quint16 Pop3Port = 110;
const QString Terminator = QStringLiteral("\r\n.\r\n");

// The field after `tag` up to the line end; empty when the tag is missing.
QString cutField(const QString &reply, const QString &tag)
{
    const qsizetype at = reply.indexOf(tag);
    if (at < 0)
        return QString();
    const qsizetype start = at + tag.size();
    const qsizetype end = reply.indexOf(QLatin1String("\r\n"), start);
    return end < 0 ? reply.mid(start) : reply.mid(start, end - start);
}

} // namespace

PopSession::PopSession(StripUi *strip, Socket *socket, EventPump *pump, QObject *parent)
    : QObject(parent)
    , m_strip(strip)
    , tcpIn(socket ? socket : new TcpSocket)
    , m_pump(pump ? pump : &EventPump::instance())
{
    tcpIn->setParent(this);
    connect(tcpIn, &Socket::DataArrival, this, &PopSession::tcpIn_DataArrival);
    connect(tcpIn, &Socket::Error, this, &PopSession::tcpIn_Error);
    m_idleTimer.setSingleShot(true);
    connect(&m_idleTimer, &QTimer::timeout, this, [this] { m_timedOut = true; });
}

PopSession::~PopSession() = default;

void PopSession::tcpIn_DataArrival(qint64)
{
    LastChunk.clear();
    QByteArray data = tcpIn->GetData();
    if (data.isEmpty())
        return;
    if (m_idleTimer.isActive())
        m_idleTimer.start();
    m_lineOpen = !data.endsWith('\n');
    if (m_skipLineRest) {
        // The tail of a status line whose wait ended on its first three
        // characters: it belongs to no command sent since.
        const qsizetype end = data.indexOf('\n');
        if (end < 0)
            return;
        m_skipLineRest = false;
        data.remove(0, end + 1);
        if (data.isEmpty())
            return;
    }
    if (Reply.size() + data.size() > MaxReplyBytes) {
        m_overflow = true;
        return;
    }
    LastChunk = QString::fromLatin1(data);
    Reply += LastChunk;
    ReplyHead = Reply.left(3);
    ReplyTail = Reply.right(5);
}

void PopSession::tcpIn_Error(int, const QString &)
{
    SocketFailed = true;
}

void PopSession::SendCommand(const QString &command)
{
    ReplyHead.clear();
    LastChunk.clear();
    Reply.clear();
    ReplyTail.clear();
    m_overflow = false;
    m_skipLineRest = m_lineOpen;
    // Characters outside Latin-1 go out as "?".
    tcpIn->SendData((command + QLatin1String("\r\n")).toLatin1());
}

void PopSession::raiseDone()
{
    ++m_generation;
    m_idleTimer.stop();
    emit Done();
}

void PopSession::endNow()
{
    tcpIn->Close();
    raiseDone();
    SessionClosed = true;
    m_busy = false;
}

void PopSession::failSession(const QString &reason)
{
    // What the server sent says most; a failure must never read as an
    // empty, successful-looking status line.
    const QString text = Reply.isEmpty() ? reason : Reply;
    endNow();
    m_strip->setLblInfo(text);
}

bool PopSession::WaitReply(WaitMode mode, QString &status)
{
    const quint64 generation = m_generation;
    m_timedOut = false;
    if (ServerTimeout > 0) {
        m_idleTimer.setInterval(qint64(ServerTimeout) * 1000 > std::numeric_limits<int>::max()
                ? std::numeric_limits<int>::max()
                : ServerTimeout * 1000);
        m_idleTimer.start();
    }
    for (;;) {
        if (mode == StatusLine || mode == WholeStatusLine) {
            if ((ReplyHead == QLatin1String("+OK") || ReplyHead == QLatin1String("-ER"))
                && (mode == StatusLine || Reply.contains(QLatin1String("\r\n")))) {
                status = ReplyHead;
                m_idleTimer.stop();
                return true;
            }
        } else {
            if (ReplyHead == QLatin1String("-ER")) {
                status = QStringLiteral("-ER");
                m_idleTimer.stop();
                return true;
            }
            if (ReplyTail == Terminator) {
                m_idleTimer.stop();
                return true;
            }
        }
        if (ReplyHead.size() == 3 && ReplyHead != QLatin1String("+OK")) {
            // Neither "+OK" nor "-ER": the head never changes before the
            // next command, so this wait could only end by the timeout.
            const QString line = Reply.section(QLatin1String("\r\n"), 0, 0).left(60);
            endNow();
            m_strip->setLblInfo(QLatin1String("Unexpected reply: ") + line);
            return false;
        }
        if (SocketFailed) {
            failSession(
                tcpIn->errorText().isEmpty() ? QStringLiteral("Connection failed") : tcpIn->errorText());
            return false;
        }
        if (m_timedOut) {
            failSession(QStringLiteral("No answer from server"));
            return false;
        }
        if (m_overflow) {
            Reply.clear();
            failSession(QStringLiteral("Reply too large"));
            return false;
        }
        if (tcpIn->State() == 0) {
            // A hang-up after QUIT is how a session ends anyway.
            if (m_quitting) {
                m_idleTimer.stop();
                return true;
            }
            // The server hung up before the reply was complete.
            failSession(QStringLiteral("Connection closed by server"));
            return false;
        }
        m_pump->pump();
        if (m_generation != generation)
            return false;
    }
}

bool PopSession::parseServer(QString &host, quint16 &port, QString &problem) const
{
    const QString name = ServerName.trimmed();
    QString portText;
    if (name.startsWith(u'[')) {
        const qsizetype close = name.indexOf(u']');
        if (close < 0) {
            problem = QStringLiteral("Bad server name");
            return false;
        }
        host = name.mid(1, close - 1);
        const QString rest = name.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':')) {
                problem = QStringLiteral("Bad server name");
                return false;
            }
            portText = rest.mid(1);
        }
    } else if (name.count(u':') == 1) {
        host = name.section(u':', 0, 0);
        portText = name.section(u':', 1);
    } else {
        host = name; // a name, a dotted address or a bare IPv6 address
    }
    port = Pop3Port;
    if (!portText.isNull()) {
        bool ok = false;
        const int value = portText.toInt(&ok);
        if (!ok || value < 1 || value > 65535) {
            problem = QStringLiteral("Bad port: ") + portText.left(20);
            return false;
        }
        port = quint16(value);
    }
    return true;
}

bool PopSession::OpenSession()
{
    m_strip->setLblInfo(QStringLiteral("Connecting..."));
    SendCommand(QStringLiteral("QUIT"));
    tcpIn->Close();
    tcpIn->setLocalPort(0);
    SocketFailed = false;
    m_lineOpen = false;
    m_skipLineRest = false;
    QString host;
    quint16 port = Pop3Port;
    QString problem;
    if (!parseServer(host, port, problem)) {
        failSession(problem);
        return false;
    }
    tcpIn->Connect(host, port);
    if (!WaitReply(StatusLine, ReplyStatus))
        return false;
    SessionClosed = false;
    m_strip->setLblInfo(QStringLiteral("Logging in.."));
    if (ReplyStatus != QLatin1String("+OK")) {
        m_strip->setLblInfo(Reply);
    } else {
        SendCommand(QStringLiteral("USER ") + UserName);
        if (!WaitReply(StatusLine, ReplyStatus))
            return false;
        if (ReplyStatus != QLatin1String("+OK")) {
            m_strip->setLblInfo(QStringLiteral("Login failured!"));
        } else {
            m_strip->setLblInfo(QStringLiteral("Logging in...."));
            SendCommand(QStringLiteral("PASS ") + Password);
            if (!WaitReply(StatusLine, ReplyStatus))
                return false;
            if (ReplyStatus == QLatin1String("+OK"))
                return true;
            m_strip->setLblInfo(QStringLiteral("Login failured!"));
        }
    }
    endNow();
    return false;
}

void PopSession::StopIt()
{
    m_strip->setLblInfo(QString());
    SendCommand(QStringLiteral("QUIT"));
    tcpIn->Close();
    raiseDone();
    SessionClosed = true;
    m_busy = false;
    m_strip->setLblInfo(QString());
}

int PopSession::Go()
{
    if (m_strip->Checked() == 0 || !SessionClosed || m_busy)
        return 0;
    m_busy = true;
    ReplyStatus.clear();
    if (!OpenSession())
        return 0;
    if (m_strip->optDel()) {
        const qint64 number = RoundHalfEven(ReadNumber(m_strip->txtDelNo()));
        const qint32 DelNo = qint32(std::clamp<qint64>(
            number, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
        RunMailbox(false, DelNo, false);
    } else if (m_strip->optDelAll()) {
        RunMailbox(true, 0, false);
    } else if (m_strip->optGet()) {
        RunMailbox(false, 0, false);
    } else {
        // No job chosen: count the messages and log out.
        RunMailbox(false, 0, true);
    }
    return 1;
}

void PopSession::RunMailbox(bool DelAll, qint32 DelNo, bool countOnly)
{
    m_strip->setLblInfo(QStringLiteral("Logged in. Checking Inbox.."));
    SendCommand(QStringLiteral("STAT"));
    // The count is read from the line, so the whole line must be in.
    if (!WaitReply(WholeStatusLine, ReplyStatus))
        return;
    if (ReplyStatus != QLatin1String("+OK")) {
        m_strip->setLblMailNo(QString());
        m_strip->setLblInfo(Reply);
        endNow();
        return;
    }

    qint64 count = 0;
    if (Reply.startsWith(QLatin1String("+OK "))) {
        for (qsizetype i = 4; i < Reply.size() && Reply[i].isDigit() && Reply[i].unicode() < 128; ++i) {
            count = count * 10 + (Reply[i].unicode() - '0');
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
    if (countOnly) {
        quitAndEnd();
        return;
    }
    m_strip->setLblInfo(QStringLiteral("Getting mail list.."));
    const qint16 total = TotalMails;
    if (DelAll) {
        m_strip->setLblInfo(QStringLiteral("Deleting ALL messages..."));
        for (int i = 1; i <= total; ++i) {
            SendCommand(QStringLiteral("DELE ") + DecimalText(i));
            if (!WaitReply(StatusLine, ReplyStatus))
                return;
            m_strip->setLblMailNo(DecimalText(total - i));
        }
    } else if (DelNo <= 0) {
        m_strip->setLblInfo(QStringLiteral("Getting messages.."));
        for (int i = 1; i <= total; ++i) {
            m_strip->setLblInfo(m_strip->lblInfo() + u'.');
            Messages.resize(i + 1);
            SendCommand(QStringLiteral("TOP ") + DecimalText(i) + u' ' + DecimalText(Lines2Preview));
            if (!WaitReply(MultiLine, ReplyStatus))
                return;
            MailHeader &record = Messages[i];
            record.From = cutField(Reply, QStringLiteral("From:"));
            record.Subject = cutField(Reply, QStringLiteral("Subject:"));
            record.Date = cutField(Reply, QStringLiteral("Date:"));
            record.Body = Reply;
        }
    } else {
        m_strip->setLblInfo(QStringLiteral("Deleting..."));
        SendCommand(QStringLiteral("DELE ") + DecimalText(DelNo));
        if (!WaitReply(StatusLine, ReplyStatus))
            return;
        m_strip->setLblMailNo(DecimalText(total - 1));
    }
    quitAndEnd();
}

void PopSession::quitAndEnd(bool clearStatus)
{
    SendCommand(QStringLiteral("QUIT"));
    m_quitting = true;
    const bool alive = WaitReply(StatusLine, ReplyStatus);
    m_quitting = false;
    if (!alive)
        return;
    tcpIn->Close();
    raiseDone();
    if (clearStatus)
        m_strip->setLblInfo(QString());
    SessionClosed = true;
    m_busy = false;
}
