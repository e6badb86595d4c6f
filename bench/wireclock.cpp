/*
 * Runs tcpdump on the loopback interface, filtered to packets bound for the server's port, and
 * turns its text output into per-connection timings. begin spawns it with stdout and stderr on
 * pipes, starts a reader thread on run, and waits for the capture to report that it listens. run
 * splits stdout into lines for handleLine, which remembers the latest packet header's port and
 * time and charges the payload lines after it to that connection. m_mutex guards this state,
 * shared with reset, sessions and waitForQuits; m_changed wakes waiters on each first QUIT and
 * when the capture ends.
 */
#include "wireclock.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace bench {

WireClock::WireClock(unsigned short serverPort)
    : m_serverPort(serverPort)
{
}

WireClock::~WireClock()
{
    // tcpdump is stopped and reaped first, so its stdout reaches end of file and the reader thread
    // leaves its loop before the join.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_thread.joinable())
        m_thread.join();
    if (m_out >= 0)
        close(m_out);
    if (m_err >= 0)
        close(m_err);
}

bool WireClock::begin(const std::string &tcpdump)
{
    // -l: a line as soon as a packet is seen; -A: the payload as text, where
    // the commands are found; -tt: seconds since the epoch; the snap length
    // is enough for any command line.
    const std::string filter = "tcp dst port " + std::to_string(m_serverPort);
    std::vector<std::string> args { tcpdump, "-i", "lo", "-n", "-tt", "-l", "-A", "-s", "256", filter };
    // argv points into the strings of args, which must outlive the spawn; the trailing null ends
    // the list.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        m_error = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    const int spawned = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write ends so that, once tcpdump exits, reads see end of file instead
    // of blocking.
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        m_pid = 0;
        close(out[0]);
        close(err[0]);
        m_error = "cannot start " + tcpdump;
        return false;
    }
    m_out = out[0];
    m_thread = std::thread([this] { run(); });
    // tcpdump says "listening on lo" on stderr once the capture runs, or
    // why it cannot.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each pass polls stderr for the time still left; a timeout, a poll error or end of file stops
    // the wait with whatever text came so far.
    while (said.find("listening on") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait { err[0], POLLIN, 0 };
        if (left.count() <= 0 || poll(&wait, 1, int(left.count())) <= 0)
            break;
        char text[512];
        const ssize_t got = read(err[0], text, sizeof text);
        if (got <= 0)
            break;
        said.append(text, size_t(got));
    }
    // Kept open: tcpdump may say more, and a closed pipe would end it.
    m_err = err[0];
    if (said.find("listening on") != std::string::npos)
        return true;
    m_error = said.empty() ? std::string("tcpdump did not start listening") : said;
    // Trailing newlines are stripped so the message reads as one line.
    while (!m_error.empty() && m_error.back() == '\n')
        m_error.pop_back();
    return false;
}

void WireClock::run()
{
    std::string pending;
    char buffer[65536];
    // An interrupted read is retried; end of file or any other error ends the loop.
    for (ssize_t got; (got = read(m_out, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR);) {
        if (got < 0)
            continue;
        pending.append(buffer, size_t(got));
        size_t start = 0;
        // Only complete lines are handled: with "a\nb" pending, "a" is handled and "b" stays until
        // a later read ends it.
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            handleLine(pending.substr(start, end - start));
        pending.erase(0, start);
    }
    // The capture ended: no waiter waits for it any longer.
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

void WireClock::handleLine(const std::string &line)
{
    // A packet's header: "1700000000.123456 IP 127.0.0.1.PORT > 127.0.0.1.PORT: Flags [S], ..."
    // Payload lines follow it; a command is found in them.
    char *after = nullptr;
    const double stamp = std::strtod(line.c_str(), &after);
    const size_t ip = line.find(" IP ");
    // A header starts with the timestamp and has " IP " within its first 30 characters; anything
    // else is payload.
    if (after != line.c_str() && ip != std::string::npos && ip < 30) {
        const size_t arrow = line.find(" > ", ip);
        // The client's port is the field after the last dot before " > ": "127.0.0.1.54321 > "
        // gives 54321.
        const size_t dot = arrow == std::string::npos ? std::string::npos : line.rfind('.', arrow);
        if (dot == std::string::npos)
            return;
        const unsigned port = unsigned(std::strtoul(line.c_str() + dot + 1, nullptr, 10));
        std::lock_guard lock(m_mutex);
        m_currentPort = port;
        m_currentStamp = stamp;
        // Only the first SYN seen for a port since the last reset opens a session, so a repeated
        // SYN neither moves its time nor reorders it.
        if (line.find("Flags [S]") != std::string::npos && !m_sessions.count(port)) {
            m_sessions[port].syn = stamp;
            m_order.push_back(port);
        }
        return;
    }
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(m_currentPort);
    // Payload after a header whose port has no session, such as one opened before a reset, is
    // dropped.
    if (it == m_sessions.end())
        return;
    WireSession &session = it->second;
    // Every "TOP " counts, several in one line too; firstTop takes the time of the packet carrying
    // the first.
    for (size_t at = line.find("TOP "); at != std::string::npos; at = line.find("TOP ", at + 4)) {
        if (++session.tops == 1)
            session.firstTop = m_currentStamp;
    }
    // Only the first QUIT is timed, and only it wakes waiters.
    if (session.quit < 0 && line.find("QUIT") != std::string::npos) {
        session.quit = m_currentStamp;
        m_changed.notify_all();
    }
}

void WireClock::reset()
{
    std::lock_guard lock(m_mutex);
    m_sessions.clear();
    m_order.clear();
    m_currentPort = 0;
}

std::vector<WireSession> WireClock::sessions() const
{
    std::lock_guard lock(m_mutex);
    std::vector<WireSession> result;
    for (unsigned port : m_order)
        result.push_back(m_sessions.at(port));
    return result;
}

bool WireClock::waitForQuits(int count, int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    const auto enough = [&] {
        int quits = 0;
        for (const auto &entry : m_sessions)
            quits += entry.second.quit >= 0;
        return quits >= count;
    };
    // The count is checked again afterwards, so a timeout or ended capture yields false unless
    // enough QUITs arrived; a count of zero or less returns true at once.
    m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_ended || enough(); });
    return enough();
}

} // namespace bench
