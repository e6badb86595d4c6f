#include "timingproxy.h"

#include "benchutil.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

struct TimingProxy::Link
{
    int client = -1;
    int upstream = -1;
    std::string toClient;
    std::string toServer;
    std::string line;
    size_t index = 0;
    unsigned generation = 0;
    bool serverEof = false;
    bool done = false;
    // The client has sent a TOP: the capabilities are behind it.
    bool topSent = false;
    // The end of what the server sent before, for an EXISTS line split
    // between two reads; and EXISTS lines passed on but not yet wholly sent.
    std::string serverTail;
    int existsWaiting = 0;
    // The client has signed in with IMAP's LOGIN: only then is what the
    // server sends looked through, so POP3 sessions pay nothing for it.
    bool imap = false;
    // When the last reply had wholly gone to the client (-1: none waiting
    // for the client), and the client's own time summed over the session.
    double repliedAt = -1;
    double clientSeconds = 0;
};

namespace {

// Untagged "* n EXISTS" lines in `data`, with `tail` (the end of what came
// before) in front for a line split between reads; `tail` is kept up to date.
int countExists(std::string &tail, const char *data, size_t size)
{
    std::string text = tail;
    text.append(data, size);
    int found = 0;
    static const std::string word = " EXISTS\r\n";
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        size_t begin = at;
        while (begin > 0 && isdigit(static_cast<unsigned char>(text[begin - 1])))
            --begin;
        // Counted once: a line wholly in the tail was counted with the read
        // before.
        if (begin < at && begin >= 2 && text.compare(begin - 2, 2, "* ") == 0
            && (begin == 2 || text[begin - 3] == '\n') && at + word.size() > tail.size())
            ++found;
    }
    const size_t keep = std::min<size_t>(text.size(), 32);
    tail = text.substr(text.size() - keep);
    return found;
}

} // namespace

TimingProxy::TimingProxy(unsigned short upstreamPort)
    : m_upstreamPort(upstreamPort)
    , m_trace(getenv("MAILVANE_BENCH_TRACE") != nullptr)
{ }

TimingProxy::~TimingProxy()
{
    m_stop = true;
    if (m_wake[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = write(m_wake[1], &byte, 1);
    }
    if (m_thread.joinable())
        m_thread.join();
    for (Link *link : m_links) {
        close(link->client);
        close(link->upstream);
        delete link;
    }
    for (int fd : { m_listen, m_wake[0], m_wake[1] }) {
        if (fd >= 0)
            close(fd);
    }
}

unsigned short TimingProxy::begin()
{
    m_port = listenOnLoopback(&m_listen, m_wake);
    if (m_port == 0)
        return 0;
    m_thread = std::thread([this] { run(); });
    return m_port;
}

void TimingProxy::reset()
{
    std::lock_guard lock(m_mutex);
    m_seen.clear();
    // Links still open keep relaying but are no longer recorded.
    ++m_generation;
}

std::vector<Connection> TimingProxy::connections() const
{
    std::lock_guard lock(m_mutex);
    return m_seen;
}

bool TimingProxy::waitForQuits(int count, int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        int quits = 0;
        for (const Connection &connection : m_seen)
            quits += connection.quit >= 0;
        return quits >= count;
    });
}

void TimingProxy::acceptAll()
{
    for (;;) {
        const int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        const double now = wallSeconds();
        if (m_trace)
            fprintf(stderr, "TRACE %.6f accepted\n", now);
        const pid_t watched = m_watched.load();
        const double cpu = watched > 0 ? processCpuSeconds(watched) : -1;
        const int upstream = connectToLoopback(m_upstreamPort);
        if (upstream < 0) {
            close(client);
            continue;
        }
        setNonBlocking(client);
        setNonBlocking(upstream);
        auto *link = new Link;
        link->client = client;
        link->upstream = upstream;
        {
            std::lock_guard lock(m_mutex);
            link->index = m_seen.size();
            link->generation = m_generation;
            Connection connection;
            connection.accepted = now;
            connection.cpuAtAccept = cpu;
            m_seen.push_back(connection);
        }
        m_links.push_back(link);
        m_changed.notify_all();
    }
}

void TimingProxy::scanClientLines(Link &link, const char *data, size_t size)
{
    link.line.append(data, size);
    size_t start = 0;
    for (size_t end; (end = link.line.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string command = link.line.substr(start, end - start);
        if (!command.empty() && command.back() == '\r')
            command.pop_back();
        std::string upper = command;
        for (char &c : upper)
            c = char(toupper(static_cast<unsigned char>(c)));
        if (upper.rfind("TOP ", 0) == 0)
            link.topSent = true;
        if (m_trace)
            fprintf(stderr, "TRACE %.6f %s\n", wallSeconds(), command.substr(0, 60).c_str());
        // IMAP commands carry a tag first: "a1 LOGOUT".
        const size_t space = upper.find(' ');
        const std::string tagged = space == std::string::npos ? std::string() : upper.substr(space + 1);
        if (tagged.rfind("UID FETCH ", 0) == 0)
            link.topSent = true;
        // IMAP signs in with LOGIN, or with AUTHENTICATE where the server
        // offers a SASL mechanism the client prefers.
        if (tagged.rfind("LOGIN ", 0) == 0 || tagged.rfind("AUTHENTICATE ", 0) == 0)
            link.imap = true;
        std::lock_guard lock(m_mutex);
        if (link.generation != m_generation)
            continue;
        Connection &connection = m_seen[link.index];
        ++connection.commands;
        if (upper.rfind("TOP ", 0) == 0 || tagged.rfind("UID FETCH ", 0) == 0) {
            if (++connection.tops == 1) {
                connection.firstTop = wallSeconds();
                const pid_t watched = m_watched.load();
                connection.cpuAtFirstTop = watched > 0 ? processCpuSeconds(watched) : -1;
            }
        } else if (upper.rfind("USER ", 0) == 0) {
            connection.user = command.substr(5);
        } else if (tagged.rfind("LOGIN ", 0) == 0) {
            // The user name, quoted or not.
            std::string user = command.substr(space + 7);
            if (!user.empty() && user.front() == '"')
                user = user.substr(1, user.find('"', 1) - 1);
            else
                user = user.substr(0, user.find(' '));
            connection.user = user;
        } else if (tagged == "IDLE") {
            ++connection.idles;
            connection.lastIdle = wallSeconds();
            m_changed.notify_all();
        } else if ((upper == "QUIT" || tagged == "LOGOUT") && connection.quit < 0) {
            connection.quit = wallSeconds();
            connection.clientSeconds = link.clientSeconds;
            const pid_t watched = m_watched.load();
            connection.cpuAtQuit = watched > 0 ? processCpuSeconds(watched) : -1;
            m_changed.notify_all();
        }
    }
    link.line.erase(0, start);
}

bool TimingProxy::pump(Link &link, bool fromClient)
{
    const int from = fromClient ? link.client : link.upstream;
    char buffer[65536];
    for (;;) {
        const ssize_t got = recv(from, buffer, sizeof buffer, 0);
        if (got > 0) {
            if (fromClient && link.repliedAt >= 0) {
                link.clientSeconds += wallSeconds() - link.repliedAt;
                link.repliedAt = -1;
            }
            if (fromClient) {
                // The line is seen before it is passed on: QUIT's time is
                // the moment the client sent it.
                scanClientLines(link, buffer, size_t(got));
                link.toServer.append(buffer, size_t(got));
            } else {
                const size_t start = link.toClient.size();
                link.toClient.append(buffer, size_t(got));
                if (m_trace)
                    fprintf(stderr, "TRACE %.6f   <- %zd %s\n", wallSeconds(), got,
                        std::string(buffer, std::min<size_t>(size_t(got), 40)).c_str());
                if (link.imap)
                    link.existsWaiting += countExists(link.serverTail, buffer, size_t(got));
                if (m_hidePipelining && !link.topSent) {
                    // A CAPA reply is a few dozen bytes and arrives whole.
                    static const std::string line = "\r\nPIPELINING\r\n";
                    const size_t at = link.toClient.find(line, start > 0 ? start - 1 : 0);
                    if (at != std::string::npos)
                        link.toClient.erase(at + 2, line.size() - 2);
                }
            }
            if (size_t(got) < sizeof buffer)
                break;
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        // End of stream or an error.
        if (fromClient)
            return false;
        link.serverEof = true;
        break;
    }
    const bool replying = !link.toClient.empty();
    const bool ok = flushPending(link.upstream, link.toServer) && flushPending(link.client, link.toClient);
    if (ok && replying && link.toClient.empty()) {
        link.repliedAt = wallSeconds();
        if (link.existsWaiting > 0) {
            std::lock_guard lock(m_mutex);
            if (link.generation == m_generation) {
                for (; link.existsWaiting > 0; --link.existsWaiting)
                    m_seen[link.index].exists.push_back(link.repliedAt);
            }
            link.existsWaiting = 0;
            m_changed.notify_all();
        }
    }
    return ok;
}

void TimingProxy::run()
{
    std::vector<pollfd> fds;
    while (!m_stop) {
        fds.clear();
        fds.push_back({ m_listen, POLLIN, 0 });
        fds.push_back({ m_wake[0], POLLIN, 0 });
        for (Link *link : m_links) {
            // Read a side only while what it sent before has gone on.
            short client = link->toServer.empty() ? POLLIN : 0;
            short upstream = (link->toClient.empty() && !link->serverEof) ? POLLIN : 0;
            if (!link->toClient.empty())
                client |= POLLOUT;
            if (!link->toServer.empty())
                upstream |= POLLOUT;
            fds.push_back({ link->client, client, 0 });
            fds.push_back({ link->upstream, upstream, 0 });
        }
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            acceptAll();
        const size_t linkCount = (fds.size() - 2) / 2;
        for (size_t i = 0; i < linkCount; ++i) {
            Link &link = *m_links[i];
            const short clientEvents = fds[2 + 2 * i].revents;
            const short upstreamEvents = fds[3 + 2 * i].revents;
            bool alive = true;
            if (clientEvents)
                alive = pump(link, true);
            if (alive && upstreamEvents)
                alive = pump(link, false);
            if (alive && link.serverEof && link.toClient.empty())
                alive = false;
            if (!alive) {
                link.done = true;
                std::lock_guard lock(m_mutex);
                if (link.generation == m_generation)
                    m_seen[link.index].closed = wallSeconds();
                m_changed.notify_all();
            }
        }
        for (auto it = m_links.begin(); it != m_links.end();) {
            if ((*it)->done) {
                close((*it)->client);
                close((*it)->upstream);
                delete *it;
                it = m_links.erase(it);
            } else {
                ++it;
            }
        }
    }
}

} // namespace bench
