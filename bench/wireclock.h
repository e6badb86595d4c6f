#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

/// What the wire showed of one client connection to the server's port.
/// Times are the capture's own (seconds since the epoch, microseconds).
struct WireSession
{
    /// The client's SYN.
    double syn = -1;
    /// The client's packets carrying its first TOP and its QUIT.
    double firstTop = -1;
    double quit = -1;
    int tops = 0;
};

/// Times client sessions on the wire itself, with nothing in their path:
/// tcpdump on the loopback interface watches the packets sent to the
/// server's port and notes each connection's SYN, its TOP commands and its
/// QUIT. Every client, the program or poplib, pays the same capture cost in
/// the kernel and talks to the server directly.
class WireClock
{
public:
    explicit WireClock(unsigned short serverPort);
    ~WireClock();
    WireClock(const WireClock &) = delete;
    WireClock &operator=(const WireClock &) = delete;

    /// Starts the capture and waits (bounded) until it listens; false with
    /// a reason in error() when it cannot (no tcpdump, no permission).
    bool begin(const std::string &tcpdump);
    const std::string &error() const { return m_error; }
    /// Forgets the connections seen so far.
    void reset();
    /// The connections seen since the last reset, in order of their SYN.
    std::vector<WireSession> sessions() const;
    /// Waits (blocking, bounded) until `count` connections have sent QUIT.
    bool waitForQuits(int count, int timeoutMs) const;

private:
    void run();
    void handleLine(const std::string &line);

    unsigned short m_serverPort;
    pid_t m_pid = 0;
    int m_out = -1;
    int m_err = -1;
    std::string m_error;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    // By the client's port; the order of first sight.
    std::map<unsigned, WireSession> m_sessions;
    std::vector<unsigned> m_order;
    unsigned m_currentPort = 0;
    double m_currentStamp = -1;
    bool m_ended = false;
};

} // namespace bench
