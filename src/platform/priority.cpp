#include "priority.h"

#include <cerrno>
#include <sched.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
Priority *g_installed = nullptr;

bool hasSysNice()
{
    // Root, or CAP_SYS_NICE in the effective set.
    if (geteuid() == 0)
        return true;
    struct __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32));
}

bool setPolicy(int policy)
{
    sched_param param{};
    param.sched_priority = 0;
    return sched_setscheduler(0, policy, &param) == 0;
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
    const int nice = getpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)));
    m_nice = errno == 0 ? nice : 0;
}

int LinuxPriority::currentPolicy()
{
    return sched_getscheduler(0);
}

bool LinuxPriority::canLeaveIdle() const
{
    if (hasSysNice())
        return true;
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0)
        return false;
    // The kernel lets a thread leave SCHED_IDLE only when RLIMIT_NICE would
    // let it set its nice value: 20 - nice must not exceed the limit.
    return limit.rlim_cur == RLIM_INFINITY || rlim_t(20 - m_nice) <= limit.rlim_cur;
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
        setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), m_nice);
    m_level = Level::Normal;
}
