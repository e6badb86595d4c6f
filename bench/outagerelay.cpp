/*
 * Runs a TCP relay on its own thread. begin() opens the loopback listener and the wake pipe, then
 * starts run(), which polls the wake pipe, the listener and both sockets of every Pipe, and
 * forwards buffered bytes while watching each connection's IMAP IDLE exchange. beginOutage(),
 * endOutage() and the destructor, called from other threads, only set atomics and write one byte
 * to the wake pipe. run() itself plugs or unplugs the listener and marks pipes dead. m_seen, read
 * through links() and idlingLink(), is shared under m_mutex. Each Pipe's index points into it, and
 * Pipes are otherwise handled by the relay thread alone.
 */
#include "outagerelay.h"

#include "benchutil.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

// State of one relayed connection. index is its slot in m_seen, which is only ever appended to, so
// the slot stays valid for as long as the pipe exists.
struct OutageRelay::Pipe
{
    // Each descriptor is -1 once that side is closed; pump() and run() check for it before
    // reading.
    int client = -1;
    int upstream = -1;
    size_t index = 0;
    // Set when an outage starts. From then on, bytes read are dropped and an end of stream closes
    // only that side.
    bool dead = false;
    // Bytes read but not yet written on. While one of these is non-empty, run() stops reading the
    // side that filled it.
    std::string toClient;
    std::string toServer;
    // Client bytes after the last '\n', kept until the line is complete.
    std::string clientLine;
    // The last byte from the server ended a line.
    bool serverAtLineStart = true;
    // The client has sent IDLE and the server's "+" has not come yet.
    bool idleAsked = false;
    // The server has ended its stream. The pipe lives on until toClient has drained.
    bool serverEof = false;
    // Marks the pipe for closing and deleting at the end of run()'s current pass.
    bool done = false;
};

namespace {

// Resets fd to -1, so a second call and the `>= 0` checks elsewhere see it as closed.
void closeFd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

OutageRelay::OutageRelay(unsigned short upstreamPort)
    : m_upstreamPort(upstreamPort)
{ }

// Waking poll() makes run() see m_stop at once rather than after its 1 s timeout. The join must
// come before the pipes are freed, because run() uses them.
OutageRelay::~OutageRelay()
{
    m_stop = true;
    if (m_wake[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = write(m_wake[1], &byte, 1);
    }
    if (m_thread.joinable())
        m_thread.join();
    for (Pipe *pipe : m_pipes) {
        closeFd(pipe->client);
        closeFd(pipe->upstream);
        delete pipe;
    }
    // m_plug is closed here too, for a relay stopped in the middle of an outage.
    for (int *fd : { &m_plug, &m_listen, &m_wake[0], &m_wake[1] })
        closeFd(*fd);
}

unsigned short OutageRelay::begin()
{
    m_port = listenOnLoopback(&m_listen, m_wake);
    // On failure no thread is started, so the destructor has nothing to join.
    if (m_port == 0)
        return 0;
    m_thread = std::thread([this] { run(); });
    return m_port;
}

void OutageRelay::beginOutage()
{
    // Only flags the outage and wakes poll(). The plugging and the marking of pipes happen in
    // run(), so the listener and the pipes stay with one thread.
    m_outage = true;
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = write(m_wake[1], &byte, 1);
}

void OutageRelay::endOutage()
{
    m_outage = false;
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = write(m_wake[1], &byte, 1);
}

std::vector<OutageRelay::Link> OutageRelay::links() const
{
    std::lock_guard lock(m_mutex);
    return m_seen;
}

// Scans from the newest link backwards, so the most recently accepted idling connection wins. With
// links 0 and 2 both idling, it returns 2.
int OutageRelay::idlingLink() const
{
    std::lock_guard lock(m_mutex);
    for (size_t i = m_seen.size(); i-- > 0;) {
        const Link &link = m_seen[i];
        if (!link.dead && !link.closed && link.idlingSince >= 0)
            return int(i);
    }
    return -1;
}

void OutageRelay::plug()
{
    // With a backlog of 0 one connection waiting to be accepted fills the
    // queue, and the kernel drops every SYN after it: the relay's own.
    listen(m_listen, 0);
    // Non-blocking, so plug() does not wait for an accept. The connection stays queued on the
    // listener.
    m_plug = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in address = loopbackAddress(m_port);
    connect(m_plug, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    sockaddr_in own {};
    socklen_t length = sizeof own;
    // Its own port is recorded so that acceptAll() can tell this connection apart and close it
    // rather than relay it.
    getsockname(m_plug, reinterpret_cast<sockaddr *>(&own), &length);
    m_plugPort = ntohs(own.sin_port);
    m_plugged = true;
}

void OutageRelay::unplug()
{
    // Restores a normal backlog, then accepts what queued up, the plug connection included.
    // m_plugPort is cleared only after acceptAll(), which needs it to recognise that connection.
    listen(m_listen, 64);
    acceptAll();
    closeFd(m_plug);
    m_plugPort = 0;
    m_plugged = false;
}

void OutageRelay::acceptAll()
{
    // Accepts until accept4 fails, which ends the loop.
    for (;;) {
        sockaddr_in peer {};
        socklen_t length = sizeof peer;
        const int client = accept4(m_listen, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        if (client < 0)
            return;
        if (m_plugPort != 0 && ntohs(peer.sin_port) == m_plugPort) {
            close(client);
            continue;
        }
        const int upstream = connectToLoopback(m_upstreamPort);
        if (upstream < 0) {
            // The server is down (a restart): the client is hung up on.
            close(client);
            continue;
        }
        setNonBlocking(client);
        setNonBlocking(upstream);
        // The Link is appended under the mutex, and the pipe keeps that slot's index.
        auto *pipe = new Pipe;
        pipe->client = client;
        pipe->upstream = upstream;
        {
            std::lock_guard lock(m_mutex);
            pipe->index = m_seen.size();
            Link link;
            link.accepted = wallSeconds();
            m_seen.push_back(link);
        }
        m_pipes.push_back(pipe);
    }
}

// Handles each complete client line with its CR stripped and its text upper-cased. "a7 idle\r\n"
// becomes "A7 IDLE": the text after the first space is exactly "IDLE", so idleAsked is set and the
// idle is confirmed later by scanServer(). A bare "DONE" ends the idle in m_seen at once.
void OutageRelay::scanClient(Pipe &pipe, const char *data, size_t size)
{
    pipe.clientLine.append(data, size);
    size_t start = 0;
    for (size_t end; (end = pipe.clientLine.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = pipe.clientLine.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        for (char &c : line)
            c = char(toupper(static_cast<unsigned char>(c)));
        // "a7 IDLE"; DONE carries no tag.
        const size_t space = line.find(' ');
        if (space != std::string::npos && line.compare(space + 1, std::string::npos, "IDLE") == 0) {
            pipe.idleAsked = true;
        } else if (line == "DONE") {
            std::lock_guard lock(m_mutex);
            m_seen[pipe.index].idlingSince = -1;
        }
    }
    // Keeps only the unfinished tail for the next call.
    pipe.clientLine.erase(0, start);
    // A literal's bytes carry no line end for long; nothing of interest is in them.
    if (pipe.clientLine.size() > 4096)
        pipe.clientLine.clear();
}

// A '+' counts only as the first byte of a server line and only after an IDLE. serverAtLineStart
// carries over between calls, so a line split across reads is still seen. Clearing idleAsked
// counts each IDLE once in idles.
void OutageRelay::scanServer(Pipe &pipe, const char *data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (pipe.serverAtLineStart && pipe.idleAsked && data[i] == '+') {
            pipe.idleAsked = false;
            std::lock_guard lock(m_mutex);
            Link &link = m_seen[pipe.index];
            link.idlingSince = wallSeconds();
            ++link.idles;
        }
        pipe.serverAtLineStart = data[i] == '\n';
    }
}

// Reads up to 64 KiB at a time. A full buffer loops again, since more may be waiting, and a short
// read stops. Returning false ends the pipe. For a dead pipe, true means one side is still open.
bool OutageRelay::pump(Pipe &pipe, bool fromClient)
{
    int &from = fromClient ? pipe.client : pipe.upstream;
    char buffer[65536];
    for (;;) {
        const ssize_t got = recv(from, buffer, sizeof buffer, 0);
        if (got > 0) {
            // Read and dropped, so nothing passes during an outage and the socket does not stay
            // readable.
            if (pipe.dead)
                continue;
            if (fromClient) {
                scanClient(pipe, buffer, size_t(got));
                pipe.toServer.append(buffer, size_t(got));
            } else {
                scanServer(pipe, buffer, size_t(got));
                pipe.toClient.append(buffer, size_t(got));
                std::lock_guard lock(m_mutex);
                m_seen[pipe.index].lastFromServer = wallSeconds();
            }
            if (size_t(got) < sizeof buffer)
                break;
            continue;
        }
        // EINTR is handled like would-block: control returns to poll().
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        // End of stream or an error.
        if (pipe.dead) {
            // Nothing goes on, the close neither; only this side is let go.
            closeFd(from);
            return pipe.client >= 0 || pipe.upstream >= 0;
        }
        // The client's end ends the pipe at once. Whatever is still buffered is not flushed.
        if (fromClient)
            return false;
        // The server's end only sets a flag, so that toClient can still drain. run() ends the pipe
        // once it is empty.
        pipe.serverEof = true;
        break;
    }
    if (pipe.dead)
        return true;
    // A false from either flush ends the pipe in run().
    return flushPending(pipe.upstream, pipe.toServer) && flushPending(pipe.client, pipe.toClient);
}

// Each pass rebuilds the poll set. Entry 0 is the wake pipe and entry 1 the listener, which is -1
// while plugged, so poll() ignores it and its queue stays full. Then come two entries per pipe, at
// 2+2i and 3+2i. polled records which pipe owns them, because acceptAll() may append pipes that
// have no entries during this pass.
void OutageRelay::run()
{
    std::vector<pollfd> fds;
    std::vector<Pipe *> polled;
    while (!m_stop) {
        if (m_outage && !m_plugged) {
            plug();
            std::lock_guard lock(m_mutex);
            for (Pipe *pipe : m_pipes) {
                pipe->dead = true;
                // Buffered bytes are discarded, so nothing queued before the outage goes out after
                // it.
                pipe->toClient.clear();
                pipe->toServer.clear();
                m_seen[pipe->index].dead = true;
                m_seen[pipe->index].idlingSince = -1;
            }
        } else if (!m_outage && m_plugged) {
            unplug();
        }
        fds.clear();
        polled.clear();
        fds.push_back({ m_wake[0], POLLIN, 0 });
        fds.push_back({ m_plugged ? -1 : m_listen, POLLIN, 0 });
        for (Pipe *pipe : m_pipes) {
            // Read a side only while what it sent before has gone on.
            short client = pipe->toServer.empty() ? POLLIN : 0;
            // After the server's end, its socket stays readable at EOF, so it is no longer polled
            // for reading.
            short upstream = (pipe->toClient.empty() && !pipe->serverEof) ? POLLIN : 0;
            if (!pipe->toClient.empty())
                client |= POLLOUT;
            if (!pipe->toServer.empty())
                upstream |= POLLOUT;
            fds.push_back({ pipe->client, client, 0 });
            fds.push_back({ pipe->upstream, upstream, 0 });
            polled.push_back(pipe);
        }
        // The 1 s timeout makes run() check m_stop even without a wake byte.
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
            break;
        // The wake pipe is drained so that it does not keep poll() returning.
        if (fds[0].revents) {
            char drain[64];
            while (read(m_wake[0], drain, sizeof drain) > 0) { }
        }
        if (fds[1].revents)
            acceptAll();
        for (size_t i = 0; i < polled.size(); ++i) {
            Pipe &pipe = *polled[i];
            const short clientEvents = fds[2 + 2 * i].revents;
            const short upstreamEvents = fds[3 + 2 * i].revents;
            bool alive = true;
            if (clientEvents && pipe.client >= 0)
                alive = pump(pipe, true);
            if (alive && upstreamEvents && pipe.upstream >= 0)
                alive = pump(pipe, false);
            // The server has finished and everything it sent has been passed on, so the pipe ends.
            if (alive && !pipe.dead && pipe.serverEof && pipe.toClient.empty())
                alive = false;
            if (!alive) {
                pipe.done = true;
                // A dead pipe's end does not count as closed: closed means a hang-up on a
                // connection that was still passing.
                if (!pipe.dead) {
                    std::lock_guard lock(m_mutex);
                    m_seen[pipe.index].closed = true;
                    m_seen[pipe.index].idlingSince = -1;
                }
            }
        }
        // Pipes are deleted only after the pass, so the pointers in polled stay valid throughout
        // it.
        for (auto it = m_pipes.begin(); it != m_pipes.end();) {
            if ((*it)->done) {
                closeFd((*it)->client);
                closeFd((*it)->upstream);
                delete *it;
                it = m_pipes.erase(it);
            } else {
                ++it;
            }
        }
    }
}

} // namespace bench
