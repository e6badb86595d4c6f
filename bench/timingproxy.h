#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

/// What the proxy saw of one client connection. Times are seconds on the
/// monotonic clock of bench::wallSeconds(); -1 where it did not happen.
struct Connection
{
    double accepted = -1;
    /// The client's first QUIT line (IMAP: its LOGOUT command) passed on to
    /// the server.
    double quit = -1;
    double closed = -1;
    /// The client's first TOP line (IMAP: UID FETCH) passed on to the
    /// server: the TOPs alone run from here to QUIT, without the login, STAT
    /// and any UIDL.
    double firstTop = -1;
    /// CPU seconds of the watched process at accept, at the first TOP and at
    /// QUIT.
    double cpuAtAccept = -1;
    double cpuAtFirstTop = -1;
    double cpuAtQuit = -1;
    /// TOP commands; on IMAP, UID FETCH commands.
    int tops = 0;
    int commands = 0;
    /// IMAP: IDLE commands sent, and when the last one passed.
    int idles = 0;
    double lastIdle = -1;
    /// IMAP: when each untagged "* n EXISTS" from the server had wholly gone
    /// on to the client.
    std::vector<double> exists;
    /// The client's own share of the session up to QUIT: from each reply
    /// having wholly gone to it to its next bytes arriving, summed.
    double clientSeconds = 0;
    /// The user name sent with USER (IMAP: LOGIN), to tell the accounts apart.
    std::string user;
};

/// A loopback TCP proxy that times whole client sessions from outside the
/// client: the moment its connection is accepted and the moment its QUIT
/// line (IMAP: LOGOUT) passes. Any client, the program, poplib or imaplib,
/// is timed the same way.
/// It relays on a thread of its own with poll() and non-blocking sockets, so
/// it adds the same few system calls to every reply whoever the client is,
/// and nothing the client's event loop does decides when it forwards.
class TimingProxy
{
public:
    explicit TimingProxy(unsigned short upstreamPort);
    ~TimingProxy();
    TimingProxy(const TimingProxy &) = delete;
    TimingProxy &operator=(const TimingProxy &) = delete;

    /// Listens on 127.0.0.1 and starts relaying; the port, 0 on failure.
    unsigned short begin();
    unsigned short port() const { return m_port; }

    /// The process whose CPU time is read at accept and at QUIT (0: none).
    void watch(pid_t pid) { m_watched.store(pid); }
    /// When set, the server's CAPA reply reaches clients without its
    /// PIPELINING line, as from a server that does not offer it (Gmail,
    /// Outlook): every TOP then waits for the reply before it.
    void hidePipelining(bool hide) { m_hidePipelining.store(hide); }
    /// Forgets the connections seen so far.
    void reset();
    std::vector<Connection> connections() const;
    /// Waits (blocking, bounded) until `count` connections have sent QUIT
    /// (or LOGOUT).
    bool waitForQuits(int count, int timeoutMs) const;

private:
    struct Link;
    void run();
    void acceptAll();
    bool pump(Link &link, bool fromClient);
    void scanClientLines(Link &link, const char *data, size_t size);

    unsigned short m_upstreamPort;
    // MAILVANE_BENCH_TRACE set: every client line and every read from the
    // server goes to stderr with its time, to see where a session waits.
    bool m_trace = false;
    unsigned short m_port = 0;
    int m_listen = -1;
    int m_wake[2] = { -1, -1 };
    std::atomic<pid_t> m_watched { 0 };
    std::atomic<bool> m_hidePipelining { false };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
    std::vector<Link *> m_links;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Connection> m_seen;
    unsigned m_generation = 0;
};

} // namespace bench
