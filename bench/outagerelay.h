#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

/// A loopback relay in front of a server for the network that goes quiet
/// without a word. It passes bytes both ways until beginOutage(); then every
/// connection open drops what either side sends, a close included (no FIN,
/// no RST), and stays so for good, as a connection whose NAT entry or
/// router is gone; and new connections get no answer at all: the listening
/// socket's queue is kept full, so the kernel drops their SYNs and the
/// client's connect waits, as on a network that passes nothing. After
/// endOutage() new connections pass again; those opened before it stay
/// silent. Unlike the test relay it runs on a thread of its own (poll(),
/// non-blocking sockets), so nothing in the benchmark's event loop decides
/// when it forwards.
///
/// The relay's own sockets answer TCP keepalive probes, so a client's
/// keepalive cannot find these dead connections: what it measures is the
/// client's own sense of silence.
class OutageRelay
{
public:
    /// What the relay saw of one client connection; times are seconds of
    /// bench::wallSeconds(), -1 where it did not happen.
    struct Link
    {
        double accepted = -1;
        /// The last bytes from the server passed on to the client.
        double lastFromServer = -1;
        /// The server's "+" to the client's IDLE, while that IDLE lasts;
        /// -1 when the client is not idling.
        double idlingSince = -1;
        int idles = 0;
        /// Made silent by an outage.
        bool dead = false;
        /// Either side hung up on a passing connection.
        bool closed = false;
    };

    explicit OutageRelay(unsigned short upstreamPort);
    ~OutageRelay();
    OutageRelay(const OutageRelay &) = delete;
    OutageRelay &operator=(const OutageRelay &) = delete;

    /// Listens on 127.0.0.1 and starts relaying; the port, 0 on failure.
    unsigned short begin();
    unsigned short port() const { return m_port; }

    void beginOutage();
    void endOutage();

    std::vector<Link> links() const;
    /// The connection that passes and whose client idles, if any: its index
    /// in links(), else -1.
    int idlingLink() const;

private:
    struct Pipe;
    void run();
    void acceptAll();
    void plug();
    void unplug();
    /// Reads what `from` has; false at its end or on an error.
    bool pump(Pipe &pipe, bool fromClient);
    void scanClient(Pipe &pipe, const char *data, size_t size);
    void scanServer(Pipe &pipe, const char *data, size_t size);

    unsigned short m_upstreamPort;
    unsigned short m_port = 0;
    int m_listen = -1;
    int m_wake[2] = { -1, -1 };
    // The connection that keeps the listening queue full during an outage.
    int m_plug = -1;
    unsigned short m_plugPort = 0;
    bool m_plugged = false;
    std::atomic<bool> m_outage { false };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
    std::vector<Pipe *> m_pipes;
    mutable std::mutex m_mutex;
    std::vector<Link> m_seen;
};

} // namespace bench
