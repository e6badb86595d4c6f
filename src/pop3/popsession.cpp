#include "popsession.h"

#include "mailformat.h"
#include "numtext.h"
#include "saslclient.h"
#include "socket.h"
#include "uidl.h"

#include <QCoreApplication>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

namespace {

constexpr QByteArrayView Terminator = "\r\n.\r\n";

// Characters outside Latin-1 go out as "?".
QByteArray wireText(const QString &text)
{
    return text.toLatin1();
}

// Whether a CAPA reply lists `capability` (a line of its own, any case); a
// refusal lists nothing.
bool offers(const QByteArray &reply, QByteArrayView capability)
{
    if (!reply.startsWith("+OK"))
        return false;
    for (const QByteArray &line : reply.split('\n')) {
        if (line.trimmed().compare(capability, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The mechanisms a CAPA reply lists on its SASL line, upper case.
QList<QByteArray> saslMechanisms(const QByteArray &reply)
{
    QList<QByteArray> mechanisms;
    if (!reply.startsWith("+OK"))
        return mechanisms;
    for (const QByteArray &line : reply.split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() < 2 || words.first().compare("SASL", Qt::CaseInsensitive) != 0)
            continue;
        for (qsizetype i = 1; i < words.size(); ++i)
            mechanisms.append(words.at(i).toUpper());
    }
    return mechanisms;
}

// POP3 takes a command line of at most 255 octets.
constexpr qsizetype MaxCommandLine = 255;

// The first number after "LOGIN-DELAY" in a CAPA reply, within the bound;
// 0 when none is listed or the reply is a refusal.
int loginDelayOf(const QByteArray &reply)
{
    if (!reply.startsWith("+OK"))
        return 0;
    for (const QByteArray &line : reply.split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() < 2 || words.first().compare("LOGIN-DELAY", Qt::CaseInsensitive) != 0)
            continue;
        qint64 seconds = 0;
        for (const char c : words.at(1)) {
            if (c < '0' || c > '9')
                return 0;
            seconds = std::min<qint64>(seconds * 10 + (c - '0'), PopSession::MaxLoginDelay);
        }
        return int(seconds);
    }
    return 0;
}

// How a refusal of the login is taken, by its response code.
enum class Refusal { Credentials, Passing, Lasting };

// The response code right after "-ERR", without its brackets; empty when the
// line has none.
QByteArray responseCode(QByteArrayView line)
{
    if (!line.startsWith("-ERR"))
        return {};
    QByteArrayView rest = line.sliced(4).trimmed();
    if (!rest.startsWith('['))
        return {};
    const qsizetype close = rest.indexOf(']');
    return close < 0 ? QByteArray() : rest.sliced(1, close - 1).toByteArray().toUpper();
}

Refusal refusalOf(QByteArrayView line)
{
    // A code is read by its first levels; deeper ones only refine it.
    const QByteArray code = responseCode(line);
    const auto is = [&code](QByteArrayView name) {
        return code == name || (code.startsWith(name) && code.at(name.size()) == '/');
    };
    if (is("IN-USE") || is("LOGIN-DELAY") || is("SYS/TEMP"))
        return Refusal::Passing;
    if (is("SYS/PERM"))
        return Refusal::Lasting;
    // "[AUTH]", none, or one this program does not know: the account.
    return Refusal::Credentials;
}

// The reason shown for a reply that is neither "+OK" nor "-ERR".
QString unexpectedReply(QByteArrayView reply)
{
    const qsizetype lineEnd = reply.indexOf("\r\n");
    const QByteArrayView line = lineEnd < 0 ? reply : reply.first(lineEnd);
    return QCoreApplication::translate("PopSession", "Unexpected reply: %1")
        .arg(QString::fromLatin1(line.first(std::min<qsizetype>(line.size(), 60))));
}

// "TOP number lines" built in place: both numbers are 16-bit, so they
// always fit, and a fetch sends thousands.
QByteArrayView topCommand(char (&command)[40], int number, int lines)
{
    command[0] = 'T';
    command[1] = 'O';
    command[2] = 'P';
    command[3] = ' ';
    char *end = std::to_chars(command + 4, command + 16, number).ptr;
    *end++ = ' ';
    end = std::to_chars(end, command + sizeof command, lines).ptr;
    return QByteArrayView(command, end);
}

} // namespace

PopSession::PopSession(Socket *socket, QObject *parent)
    : ConnectedSession(socket, parent)
{ }

PopSession::~PopSession() = default;

ConnectedSession::Stage PopSession::stage() const
{
    return stageOf(m_step, Step::Idle, Step::Handshake, Step::Greeting, Step::Quit);
}

void PopSession::takeData(QByteArray data)
{
    // Every byte counts against the bound, also those skipped below.
    m_received += data.size();
    if (m_received > m_maxReplyBytes) {
        failSession(tr("Reply too large"));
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
    if (m_step == Step::Top) {
        takeTops(data);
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
    if (m_mode == SaslLine) {
        if (!Reply.contains("\r\n")) {
            if (!Reply.isEmpty() && Reply.at(0) != '+' && head.size() == 3 && !err)
                failSession(unexpectedReply(Reply));
            return;
        }
        if (ok || err)
            handleReply(head.toByteArray());
        else if (Reply.startsWith('+'))
            handleReply(QByteArrayLiteral("+"));
        else
            failSession(unexpectedReply(Reply));
        return;
    }
    if (m_mode == MultiLine) {
        if (err || Reply.endsWith(Terminator)) {
            handleReply(err ? QByteArray("-ER") : QByteArray());
            return;
        }
    } else if ((ok || err)
        && (m_mode == StatusLine || (m_mode == ReasonLine && ok) || Reply.contains("\r\n"))) {
        handleReply(head.toByteArray());
        return;
    }
    if (head.size() == 3 && !ok && !err) {
        // Neither "+OK" nor "-ER": the head never changes before the next
        // command, so this reply could only end by the timeout.
        failSession(unexpectedReply(Reply));
    }
}

void PopSession::closedAfterGoodbye()
{
    if (m_deleted > 0) {
        // Deletes take effect only once the server confirms QUIT: the
        // count and the records stay as STAT found them.
        m_failure = Failure::Other;
        setCount(TotalMails);
        setStatus(tr("Server closed before confirming; deletions may not have happened"));
        finish();
        return;
    }
    // A hang-up after QUIT is how a session ends anyway.
    handleReply(QByteArray());
}

void PopSession::dropReceived()
{
    Reply.clear();
    m_received = 0;
    m_lineOpen = false;
    m_skipLineRest = false;
}

void PopSession::askCapabilitiesAgain()
{
    SendCommand(QByteArrayLiteral("CAPA"), Step::Capa, MultiLine);
}

void PopSession::awaitGreeting()
{
    m_step = Step::Greeting;
    m_mode = StatusLine;
}

void PopSession::awaitReply(Step next, WaitMode mode)
{
    Reply.clear();
    m_received = 0;
    m_skipLineRest = m_lineOpen;
    m_step = next;
    m_mode = mode;
    armBounds();
}

void PopSession::SendCommand(QByteArrayView command, Step next, WaitMode mode)
{
    awaitReply(next, mode);
    // One line buffer for every command: a fetch sends thousands.
    m_line.resize(0);
    m_line.append(command).append("\r\n");
    tcpIn->SendData(m_line);
}

void PopSession::finish()
{
    m_bounds.stop();
    m_sasl.reset();
    m_step = Step::Idle;
    // The session is wholly over before finished(): a handler sees the final
    // status and may start the next session or destroy this one.
    SessionClosed = true;
    tcpIn->Close();
    emit finished(m_failure);
}

void PopSession::endNow()
{
    if (m_failure == Failure::None)
        m_failure = Failure::Other;
    finish();
}

void PopSession::refuseLogin()
{
    const QString line = replyLine();
    const Refusal refusal = refusalOf(QByteArrayView(Reply).first(std::min<qsizetype>(Reply.size(), 512)));
    if (refusal == Refusal::Credentials) {
        refuse(Failure::LoginRefused, tr("Login failured!"));
        return;
    }
    // The server's own words, as plain text: nothing is wrong with the
    // account when it is busy. Whatever the server echoes, the password or
    // token never shows.
    constexpr qsizetype MaxReason = 200;
    const QString reason = withoutSecrets(line.sliced(std::min<qsizetype>(line.size(), 4)).trimmed());
    refuse(refusal == Refusal::Passing ? Failure::Transient : Failure::Other, reason.left(MaxReason));
}

void PopSession::failSession(const QString &reason)
{
    if (m_failure == Failure::None)
        m_failure = failureOfConnection(!SessionClosed || m_received != 0);
    // Deletes take effect only once the server confirms QUIT: a session
    // that breaks off before shows the count as STAT found it.
    if (m_deleted > 0)
        setCount(TotalMails);
    setStatus(reason);
    finish();
}

void PopSession::begin()
{
    m_loggedIn = false;
    m_failure = Failure::None;
    setStatus(tr("Connecting..."));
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
    m_uids.clear();
    m_headersDone = false;
    m_deleted = 0;
    m_removeRecord = 0;
    m_clearStatusAtEnd = true;
    m_offersPipelining = false;
    m_pipelined = false;
    m_awaited.clear();
    m_again.clear();
    m_loginDelay = 0;
    m_uidProblem.clear();
    m_sasl.reset();
    m_initialPending = false;
    m_scramRetried = false;
    m_scramCancelled = false;
    m_signInNote.clear();

    const ServerAddress address = parseServerName(m_config.ServerName);
    if (!address.problem.isEmpty()) {
        m_failure = Failure::Other;
        failSession(address.problem);
        return;
    }
    m_host = address.host;
    const quint16 port = address.port.value_or(defaultPort(m_config.security));
    if (m_config.security != Security::None && !tcpIn->tlsAvailable()) {
        // Never a plaintext attempt in place of the secure one.
        m_failure = Failure::Other;
        failSession(tr("TLS is not available on this system"));
        return;
    }
    armBounds();
    if (m_config.security == Security::Tls) {
        // The waits of the session begin once the handshake is done; the
        // handshake itself is under the same bounds.
        m_step = Step::Handshake;
        tcpIn->ConnectEncrypted(m_host, port, m_host, m_config.TrustedCertificate);
    } else {
        tcpIn->Connect(m_host, port);
    }
}

bool PopSession::mayStart() const
{
    return SessionClosed && m_step == Step::Idle;
}

void PopSession::stop()
{
    m_failure = Failure::Stopped;
    setStatus(QString());
    // Nothing is said while a handshake is under way: it would go out
    // before encryption, or not at all.
    if (m_step != Step::Handshake)
        tcpIn->SendData(QByteArrayLiteral("QUIT\r\n"));
    Reply.clear();
    finish();
}

void PopSession::handleReply(const QByteArray &status)
{
    liftBounds();
    const bool ok = status == "+OK";
    switch (m_step) {
    case Step::Idle:
        return;
    case Step::Greeting:
        SessionClosed = false;
        setStatus(tr("Logging in.."));
        if (!ok) {
            // What the server sent says why.
            setStatus(QString::fromLatin1(Reply));
            endNow();
            return;
        }
        // STLS before a STARTTLS login, and the sign-in methods.
        SendCommand(QByteArrayLiteral("CAPA"), Step::Capa, MultiLine);
        return;
    case Step::Capa: {
        if (m_loggedIn) {
            // A refusal lists nothing, and the session goes on.
            readCapabilities();
            startMailbox();
            return;
        }
        if (m_config.security != Security::StartTls || tcpIn->isEncrypted()) {
            signIn();
            return;
        }
        if (!offers(Reply, "STLS")) {
            // Never a fallback to a plaintext login.
            setStatus(tr("Server offers no STARTTLS"));
            quitAndEnd(false);
            return;
        }
        SendCommand(QByteArrayLiteral("STLS"), Step::Stls, WholeStatusLine);
        return;
    }
    case Step::Auth:
        handleAuth(status);
        return;
    case Step::Stls: {
        const qsizetype lineEnd = Reply.indexOf("\r\n");
        if (!ok) {
            setStatus(QString::fromLatin1(Reply.left(lineEnd)));
            quitAndEnd(false);
            return;
        }
        if (lineEnd + 2 != Reply.size()) {
            // Bytes sent after the go-ahead but before encryption would
            // otherwise be read as if they came through TLS.
            failSession(tr("Unexpected data before encryption"));
            return;
        }
        m_step = Step::Handshake;
        armBounds();
        tcpIn->StartTls(m_host, m_config.TrustedCertificate);
        return;
    }
    case Step::Handshake:
        return;
    case Step::User:
        if (!ok) {
            refuseLogin();
            return;
        }
        setStatus(tr("Logging in...."));
        // A refusal is read to its line end: its code says why.
        SendCommand("PASS " + wireText(m_config.Password), Step::Pass, ReasonLine);
        return;
    case Step::Pass:
        if (!ok) {
            refuseLogin();
            return;
        }
        m_loggedIn = true;
        // Asked once logged in: inside TLS, where what was read in clear
        // cannot be trusted, and with the user's own login delay.
        SendCommand(QByteArrayLiteral("CAPA"), Step::Capa, MultiLine);
        return;
    case Step::Stat: {
        if (!ok) {
            setCount(-1);
            setStatus(QString::fromLatin1(Reply));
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
            setStatus(tr("Too many messages"));
            quitAndEnd(false);
            return;
        }
        TotalMails = qint16(count);
        setCount(TotalMails);
        if (TotalMails == 0) {
            setCount(0);
            if (!m_countOnly && !m_delAll && m_delNo <= 0) {
                // An empty mailbox has no ids to list, and that is a list
                // too: every id known for it is gone.
                m_uids = { QByteArray() };
                m_headersDone = true;
            }
            quitAndEnd();
            return;
        }
        if (m_countOnly) {
            quitAndEnd();
            return;
        }
        setStatus(tr("Getting mail list.."));
        m_index = 0;
        if (m_delAll) {
            setStatus(tr("Deleting ALL messages..."));
            m_index = 1;
            SendCommand(QByteArrayLiteral("DELE 1"), Step::DeleAll, ReasonLine);
        } else if (m_delNo <= 0) {
            // The ids tell new mail from old across checks, and let a later
            // delete make sure its number still names the same message.
            Messages.reserve(TotalMails + 1);
            SendCommand(QByteArrayLiteral("UIDL"), Step::Uidl, MultiLine);
        } else {
            setStatus(tr("Deleting..."));
            if (m_idsUntrusted && Messages.size() > 1) {
                // The list shown came with ids that cannot be trusted, so
                // nothing can prove the number still names its message.
                setStatus(tr("Message ids not reliable on this server; nothing deleted"));
                quitAndEnd(false);
                return;
            }
            // Another client may have removed messages since the list was
            // fetched, and the server renumbers: the id must still match.
            if (hasUid(m_delNo))
                SendCommand("UIDL " + QByteArray::number(m_delNo), Step::UidlOne, WholeStatusLine);
            else
                SendCommand("DELE " + QByteArray::number(m_delNo), Step::Dele, ReasonLine);
        }
        return;
    }
    case Step::Uidl: {
        // A refused or untrustworthy list leaves the account without ids;
        // it is then judged by its count.
        if (status == "-ER") {
            m_uids.clear();
            m_uidProblem = tr("Server gives no message ids; new mail judged by count");
            m_idsUntrusted = false;
        } else {
            UidlList list = readUidlList(Reply, TotalMails);
            m_uids = std::move(list.ids);
            m_uidProblem = list.problem;
            m_idsUntrusted = !m_uidProblem.isEmpty();
        }
        setStatus(tr("Getting messages.."));
        startTops();
        return;
    }
    case Step::UidlOne: {
        const auto id = ok ? parseUidlSingle(Reply.left(Reply.indexOf("\r\n")), m_delNo) : std::nullopt;
        if (!id || *id != Messages.at(m_delNo).Uid) {
            setStatus(tr("Message %1 has changed on the server; nothing deleted").arg(DecimalText(m_delNo)));
            quitAndEnd(false);
            return;
        }
        SendCommand("DELE " + QByteArray::number(m_delNo), Step::Dele, ReasonLine);
        return;
    }
    case Step::DeleAll:
        if (ok) {
            ++m_deleted;
            setCount(TotalMails - m_deleted);
        } else {
            // The rest are still deleted; the refusal stays in view.
            setStatus(replyLine());
            m_clearStatusAtEnd = false;
        }
        if (m_index < TotalMails) {
            ++m_index;
            SendCommand("DELE " + QByteArray::number(m_index), Step::DeleAll, ReasonLine);
        } else {
            quitAndEnd(m_clearStatusAtEnd);
        }
        return;
    case Step::Dele:
        if (!ok) {
            setStatus(replyLine());
            quitAndEnd(false);
            return;
        }
        m_deleted = 1;
        m_removeRecord = m_delNo;
        setCount(TotalMails - 1);
        quitAndEnd();
        return;
    case Step::Top:
        // Read as the bytes arrive, in takeTops().
        return;
    case Step::Quit:
        if (status == "-ER" || !m_clearStatusAtEnd)
            m_failure = Failure::Other;
        if (status == "-ER") {
            // The server did not end the session cleanly: deletes may not
            // have happened, so the count and the records stay as STAT found
            // them. A reason shown already stays in view.
            if (m_clearStatusAtEnd)
                setStatus(replyLine());
            if (m_deleted > 0)
                setCount(TotalMails);
            finish();
            return;
        }
        if (m_delAll && m_deleted > 0) {
            // Deleted for good: nothing of them stays in view, and an empty
            // mailbox is a list of ids too.
            TotalMails = qint16(std::max(0, TotalMails - m_deleted));
            Messages.clear();
            m_idsUntrusted = false;
            if (TotalMails == 0) {
                m_uids = { QByteArray() };
                m_headersDone = true;
            }
        }
        // The server renumbers once the session ends; so do the records.
        if (m_removeRecord > 0 && m_removeRecord < Messages.size()) {
            Messages.remove(m_removeRecord);
            // The list shows TotalMails rows: one fewer, so that no number
            // is left naming another message's text.
            if (TotalMails > 0)
                --TotalMails;
        }
        if (m_clearStatusAtEnd)
            setStatus(m_signInNote);
        finish();
        return;
    }
}

QString PopSession::replyLine() const
{
    const qsizetype end = Reply.indexOf("\r\n");
    return QString::fromLatin1(end < 0 ? Reply : Reply.left(end));
}

bool PopSession::hasUid(qint32 number) const
{
    return number > 0 && number < Messages.size() && !Messages.at(number).Uid.isEmpty();
}

QList<QByteArray> PopSession::fetchedIds() const
{
    return m_headersDone ? m_uids : QList<QByteArray>();
}

void PopSession::startMailbox()
{
    // The job is read only now, so a change during the login counts.
    m_delAll = m_config.job == MailJob::DeleteAll;
    m_delNo = m_config.job == MailJob::DeleteOne ? m_config.deleteNumber : 0;
    m_countOnly = m_config.job == MailJob::CountOnly;
    setStatus(tr("Logged in. Checking Inbox.."));
    // The count is read from the line, so the whole line must be in.
    SendCommand(QByteArrayLiteral("STAT"), Step::Stat, WholeStatusLine);
}

void PopSession::quitAndEnd(bool clearStatus)
{
    m_clearStatusAtEnd = clearStatus;
    SendCommand(QByteArrayLiteral("QUIT"), Step::Quit, ReasonLine);
}

void PopSession::signIn()
{
    m_mechanisms = saslMechanisms(Reply);
    // A server that answers CAPA lists USER when it takes it.
    m_passwordTaken = !Reply.startsWith("+OK") || offers(Reply, "USER");
    const SignInPlan plan = planSignIn(
        m_config.SignIn, [this](QByteArrayView name) { return m_mechanisms.contains(name); }, m_passwordTaken,
        !m_config.AccessToken.isEmpty());
    startSignIn(plan);
}

void PopSession::startSignIn(const SignInPlan &plan)
{
    if (!plan.mechanism.isEmpty()) {
        startAuth(plan.mechanism);
    } else if (plan.password) {
        setStatus(tr("Logging in..."));
        SendCommand("USER " + wireText(m_config.UserName), Step::User, ReasonLine);
    } else {
        notOffered(plan.problem);
    }
}

void PopSession::notOffered(const QString &reason)
{
    m_failure = Failure::Other;
    setStatus(reason);
    quitAndEnd(false);
}

void PopSession::startAuth(QByteArrayView mechanism)
{
    setStatus(tr("Logging in..."));
    m_sasl = std::make_unique<SaslClient>();
    // The plan has made sure a token is there for these.
    const bool oauth = mechanism == "OAUTHBEARER" || mechanism == "XOAUTH2";
    if (!m_sasl->start(mechanism, m_config.UserName, oauth ? m_config.AccessToken : m_config.Password)) {
        m_failure = Failure::Other;
        setStatus(m_sasl->errorText());
        quitAndEnd(false);
        return;
    }
    QByteArray command = "AUTH " + mechanism.toByteArray();
    m_initialPending = false;
    if (m_sasl->hasInitialResponse()) {
        // Sent with the command when the line allows, else on the server's
        // first (empty) challenge.
        const QByteArray initial = m_sasl->initialResponse();
        if (command.size() + 1 + initial.size() <= MaxCommandLine)
            command += ' ' + initial;
        else
            m_initialPending = true;
    }
    SendCommand(command, Step::Auth, SaslLine);
}

void PopSession::handleAuth(const QByteArray &status)
{
    if (status == "+") {
        const qsizetype end = Reply.indexOf("\r\n");
        const QByteArrayView challenge = QByteArrayView(Reply).first(end).sliced(1).trimmed();
        if (m_initialPending) {
            m_initialPending = false;
            SendCommand(m_sasl->initialResponse(), Step::Auth, SaslLine);
            return;
        }
        answerChallenge(*m_sasl, challenge);
        // Whatever the server sends before the answer is a reply of its
        // own, and the answer is worked out under fresh bounds.
        if (m_sasl && m_sasl->busy())
            awaitReply(Step::Auth, SaslLine);
        return;
    }
    if (status == "+OK") {
        if (m_sasl->acceptedUnproven()) {
            refuseUnproven();
            return;
        }
        m_sasl.reset();
        m_loggedIn = true;
        SendCommand(QByteArrayLiteral("CAPA"), Step::Capa, MultiLine);
        return;
    }
    const QString refusal = m_sasl->refusalText();
    const Refusal kind = refusalOf(QByteArrayView(Reply).first(std::min<qsizetype>(Reply.size(), 512)));
    if ((kind == Refusal::Credentials || m_scramCancelled) && retrySignIn())
        return;
    if (!refusal.isEmpty() && kind == Refusal::Credentials) {
        refuseToken(refusal);
        return;
    }
    refuseLogin();
}

void PopSession::saslAnswered(SaslClient::Result result, const QByteArray &response)
{
    if (result == SaslClient::Result::Refused && retryPlan()) {
        // Ended politely: the server's verdict comes first, then the next
        // method.
        m_scramCancelled = true;
        SendCommand(QByteArrayLiteral("*"), Step::Auth, SaslLine);
        return;
    }
    if (result == SaslClient::Result::Refused || result == SaslClient::Result::Failed) {
        failSession(m_sasl->errorText());
        return;
    }
    SendCommand(response, Step::Auth, SaslLine);
}

std::optional<SignInPlan> PopSession::retryPlan() const
{
    return planAfterScram(
        *m_sasl, tcpIn->isEncrypted(), [this](QByteArrayView name) { return m_mechanisms.contains(name); },
        m_passwordTaken);
}

bool PopSession::retrySignIn()
{
    const std::optional<SignInPlan> plan = retryPlan();
    if (!plan)
        return false;
    takeRetry(*plan, QStringLiteral("USER/PASS"));
    m_sasl.reset();
    startSignIn(*plan);
    return true;
}

void PopSession::readCapabilities()
{
    m_offersPipelining = offers(Reply, "PIPELINING");
    m_loginDelay = loginDelayOf(Reply);
}

void PopSession::startTops()
{
    // Without PIPELINING each TOP waits for the reply before it.
    m_pipelined = m_offersPipelining && TotalMails >= PipelineMinMessages;
    m_sent = 0;
    m_awaited.clear();
    m_again.clear();
    awaitReply(Step::Top, MultiLine);
    sendTops();
    m_top.start(m_awaited.constFirst().lines);
}

void PopSession::sendTops()
{
    m_line.resize(0);
    const qsizetype depth = m_pipelined ? PipelineDepth : 1;
    char command[40];
    while (m_awaited.size() < depth) {
        TopRequest request;
        if (m_sent < TotalMails) {
            request.number = ++m_sent;
            request.lines = m_config.Lines2Preview;
            Messages.resize(m_sent + 1);
            Messages[m_sent].Uid = m_uids.value(m_sent);
        } else if (!m_again.isEmpty()) {
            request.number = m_again.takeFirst();
            request.lines = m_config.Lines2Preview + RefetchExtraLines;
            request.again = true;
        } else {
            break;
        }
        m_line.append(topCommand(command, request.number, request.lines)).append("\r\n");
        m_awaited.append(request);
    }
    // All in one write: the server finds them queued.
    if (!m_line.isEmpty())
        tcpIn->SendData(m_line);
}

void PopSession::takeTops(QByteArrayView data)
{
    // The bytes may end inside the awaited reply or hold several replies.
    while (!data.isEmpty()) {
        data = data.sliced(m_top.feed(data));
        if (!m_top.complete())
            break;
        if (m_top.unexpected()) {
            failSession(unexpectedReply(m_top.head()));
            return;
        }
        const TopRequest request = m_awaited.takeFirst();
        const bool refused = m_top.refused();
        const int textLinesSeen = m_top.textLinesSeen();
        QByteArray record = m_top.take();
        // One at a time, the next command goes out first: the server works
        // on it while this reply is looked at and stored. Back to back, the
        // room the replies of one read make goes out in one write, below.
        if (!m_pipelined || m_awaited.isEmpty())
            sendTops();
        if (!request.again) {
            appendStatus(u'.');
            // The server cut the message where asked, inside its structure:
            // asked once more, after the others, with a bounded number of
            // lines more.
            if (!refused && m_config.Lines2Preview > 0 && textLinesSeen >= request.lines
                && MailFormat::textNotReached(record)) {
                m_again.append(request.number);
                if (!m_pipelined || m_awaited.isEmpty())
                    sendTops();
            }
        }
        // A refused second ask leaves the first answer.
        if (!(request.again && refused) && request.number < Messages.size())
            Messages[request.number].Body = std::move(record);
        if (m_awaited.isEmpty()) {
            m_headersDone = true;
            quitAndEnd();
            return;
        }
        // Bytes beyond this reply are the next one's, with bounds of its own.
        m_received = data.size();
        liftBounds();
        armBounds();
        m_top.start(m_awaited.constFirst().lines);
    }
    if (m_pipelined)
        sendTops();
}
