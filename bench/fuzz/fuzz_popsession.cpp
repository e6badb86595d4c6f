// Feeds arbitrary byte chunks to a PopSession through a fake socket and a
// fake event pump, so the data arrival, both kinds of wait, the header field
// cutting and the session end steps see whatever a broken server could send.
//
// Input: two bytes of set-up, then records. Set-up byte 0 picks the job
// (bits 0-1: Get Headers, Del this mail, DEL ALL, none) and bit 2 runs a
// second session on the same strip when the first has ended; byte 1 is the
// number of preview lines and the message number to delete. Each record
// starts with a byte:
//   0..0xFB  that many bytes follow, delivered as one data arrival
//   0xFC     the same strip's Go() runs nested (it must be refused)
//   0xFD     StopIt() runs inside the wait
//   0xFE     the server hangs up (the socket reads closed)
//   0xFF     a socket error event
// When the input runs out the socket reads closed, which ends every wait.
//
// Besides the sanitizers, a run aborts when the session breaks its contract:
// not exactly one Done per session (one per StopIt instead when stopped), a
// command sent after Done, a nested Go not refused, a session left open, a
// failure shown as an empty status line, or a stored record that is not a
// whole reply with its fields cut from it.
#include "eventpump.h"
#include "popsession.h"
#include "socket.h"
#include "stripui.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void violated(const char *what)
{
    std::fprintf(stderr, "fuzz_popsession: %s\n", what);
    std::abort();
}

class FuzzSocket final : public Socket
{
public:
    void Close() override
    {
        m_state = 0;
        m_pending.clear();
    }
    void setLocalPort(quint16) override { }
    void Connect(const QString &, quint16) override { m_state = 6; }
    bool SendData(const QByteArray &data) override
    {
        if (sendForbidden)
            violated("a command was sent after the session had ended");
        if (data.isEmpty() || !data.endsWith("\r\n"))
            violated("a command left without its line end");
        ++sent;
        lastCommand = data;
        if (trace)
            std::fprintf(stderr, "> %s", data.constData());
        return m_state != 0;
    }
    QByteArray GetData() override
    {
        QByteArray data;
        data.swap(m_pending);
        return data;
    }
    int State() const override { return m_state; }
    QString errorText() const override { return QStringLiteral("Fuzzed error"); }

    void arrive(const QByteArray &data)
    {
        m_pending += data;
        emit DataArrival(m_pending.size());
    }
    void hangUp() { m_state = 0; }
    void fail() { emit Error(10053, errorText()); }

    bool sendForbidden = false;
    bool trace = false;
    int sent = 0;
    QByteArray lastCommand;

private:
    QByteArray m_pending;
    int m_state = 0;
};

class FuzzPump final : public EventPump
{
public:
    FuzzPump(const uint8_t *data, size_t size)
        : m_data(data)
        , m_size(size)
    { }

    void pump() override
    {
        if (++m_depth > 1)
            violated("the pump was entered from inside itself");
        step();
        --m_depth;
    }
    void pumpPending() override { pump(); }

    bool exhausted() const { return m_at >= m_size; }
    void take(size_t count) { m_at = std::min(m_size, m_at + count); }
    uint8_t byteAt(size_t index) const { return index < m_size ? m_data[index] : 0; }

    FuzzSocket *socket = nullptr;
    PopSession *session = nullptr;
    int stops = 0;
    int *dones = nullptr;

private:
    void step()
    {
        if (exhausted()) {
            socket->hangUp();
            return;
        }
        const uint8_t code = m_data[m_at++];
        switch (code) {
        case 0xFC: {
            const int before = *dones;
            if (session->Go() != 0)
                violated("a nested Go was not refused");
            if (*dones != before)
                violated("a refused Go raised Done");
            break;
        }
        case 0xFD:
            ++stops;
            session->StopIt();
            break;
        case 0xFE:
            socket->hangUp();
            break;
        case 0xFF:
            socket->fail();
            break;
        default: {
            const size_t length = std::min<size_t>(code, m_size - m_at);
            // A closed socket delivers nothing.
            if (socket->State() != 0)
                socket->arrive(QByteArray(reinterpret_cast<const char *>(m_data + m_at), qsizetype(length)));
            m_at += length;
            break;
        }
        }
    }

    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
    int m_depth = 0;
};

void checkRecords(const PopSession &session)
{
    const QString terminator = QStringLiteral("\r\n.\r\n");
    for (qsizetype i = 0; i < session.Messages.size(); ++i) {
        const MailHeader &record = session.Messages[i];
        if (i == 0 && !(record.Body.isEmpty() && record.From.isEmpty()))
            violated("slot 0 was filled");
        if (!record.Body.isEmpty() && !record.Body.startsWith(QLatin1String("-ER"))
            && !record.Body.endsWith(terminator))
            violated("a record holds an incomplete reply");
        for (const QString *field : { &record.From, &record.Subject, &record.Date }) {
            if (field->contains(QLatin1String("\r\n")))
                violated("a header field runs past its line end");
            if (!field->isEmpty() && !record.Body.contains(*field))
                violated("a header field is not part of its reply");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "fuzz_popsession";
    static char *argv[] = { name, nullptr };
    static QCoreApplication app(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzPump pump(data, size);
    const uint8_t setup = pump.byteAt(0);
    const uint8_t number = pump.byteAt(1);
    pump.take(2);

    StripModel strip;
    strip.get = (setup & 3) == 0;
    strip.del = (setup & 3) == 1;
    strip.delAll = (setup & 3) == 2;
    strip.delNo = QString::number(int(number) - 128);

    auto *socket = new FuzzSocket;
    // FUZZ_POPSESSION_TRACE=1 shows what the session sent, to read a finding.
    socket->trace = std::getenv("FUZZ_POPSESSION_TRACE") != nullptr;
    PopSession session(&strip, socket, &pump);
    session.ServerName = (setup & 8) ? QStringLiteral("[::1]:110") : QStringLiteral("pop.example.org");
    session.UserName = QStringLiteral("user");
    session.Password = QStringLiteral("secret");
    session.Lines2Preview = qint16(number % 8);
    session.ServerTimeout = 0; // no Qt event loop runs here; stalls end with the input

    int dones = 0;
    QObject::connect(&session, &PopSession::Done, [&] {
        ++dones;
        socket->sendForbidden = true;
    });
    pump.socket = socket;
    pump.session = &session;
    pump.dones = &dones;

    const int sessions = (setup & 4) ? 2 : 1;
    for (int run = 0; run < sessions; ++run) {
        const int donesBefore = dones;
        const int stopsBefore = pump.stops;
        const int sentBefore = socket->sent;
        socket->sendForbidden = false;
        const int result = session.Go();
        if (result != 0 && result != 1)
            violated("Go returned something other than 0 or 1");
        const int stops = pump.stops - stopsBefore;
        const int expected = stops > 0 ? stops : 1;
        if (dones - donesBefore != expected)
            violated("a session did not end with exactly one Done");
        if (!session.SessionClosed)
            violated("a returned session still reads open");
        if (socket->State() != 0)
            violated("the socket was left open after the session");
        // Only a normal end (its last command a QUIT after the opening one)
        // and StopIt leave the status line empty; a failure must say so.
        const bool normalEnd = socket->lastCommand == "QUIT\r\n" && socket->sent - sentBefore > 1;
        if (stops == 0 && !normalEnd && strip.info.isEmpty())
            violated("a failed session left an empty status line");
        if (socket->trace)
            std::fprintf(stderr, "Go %d, Done %d, status \"%s\", badge \"%s\", records %d\n", result,
                dones - donesBefore, qPrintable(strip.info), qPrintable(strip.mailNo),
                int(session.Messages.size()));
        checkRecords(session);
        if (session.TotalMails < 0)
            violated("a negative message count was accepted");
    }
    return 0;
}
