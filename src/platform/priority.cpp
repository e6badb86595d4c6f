#include "priority.h"

#include <cerrno>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {
Priority *g_installed = nullptr;

bool setPolicy(int policy)
{
    sched_param param {};
    param.sched_priority = 0;
    return sched_setscheduler(0, policy, &param) == 0;
}

pid_t threadId()
{
    return pid_t(syscall(SYS_gettid));
}
} // namespace

Priority &Priority::current()
{
    static LinuxPriority real;
    return g_installed ? *g_installed : real;
}

void Priority::install(Priority *priority)
{
    g_installed = priority;
}

LinuxPriority::LinuxPriority()
{
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, threadId());
    m_nice = errno == 0 ? nice : 0;
}

int LinuxPriority::currentPolicy()
{
    return sched_getscheduler(0);
}

int LinuxPriority::currentNice()
{
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, threadId());
    return errno == 0 ? nice : 0;
}

bool LinuxPriority::canLeaveIdle() const
{
    if (!m_idleProbed) {
        m_idleProbed = true;
        // The kernel decides from the caller's capabilities in the initial
        // user namespace and from RLIMIT_NICE, which no check from here can
        // read reliably inside containers; a short-lived thread with the same
        // credentials, limits and nice value simply tries the round trip.
        std::thread probe([this] { m_idleLeavable = setPolicy(SCHED_IDLE) && setPolicy(SCHED_OTHER); });
        probe.join();
    }
    return m_idleLeavable;
}

void LinuxPriority::setLowest()
{
    if (!(canLeaveIdle() && setPolicy(SCHED_IDLE)))
        setPolicy(SCHED_BATCH);
    m_level = Level::Lowest;
}

void LinuxPriority::setNormal()
{
    if (setPolicy(SCHED_OTHER))
        setpriority(PRIO_PROCESS, threadId(), m_nice);
    m_level = Level::Normal;
}
