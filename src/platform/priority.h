#pragma once

/// The program's scheduling priority: lowest while the window is hidden
/// after a minimise, normal otherwise.
class Priority
{
public:
    enum class Level { Normal, Lowest };
    virtual ~Priority() = default;
    virtual void setLowest() = 0;
    virtual void setNormal() = 0;
    virtual Level level() const = 0;

    static Priority &current();
    /// Installs `priority` (not owned); nullptr restores the real one.
    static void install(Priority *priority);
};

/// Linux scheduling of the thread that calls it (the user-interface
/// thread). Lowest is SCHED_IDLE when the way back is permitted (CAP_SYS_NICE,
/// or an RLIMIT_NICE that allows the thread's nice value); otherwise the
/// kernel would never let the thread leave SCHED_IDLE again, so it then uses
/// SCHED_BATCH, which any thread may leave. Normal is SCHED_OTHER with the
/// nice value the thread had when this object was made.
class LinuxPriority final : public Priority
{
public:
    LinuxPriority();
    void setLowest() override;
    void setNormal() override;
    Level level() const override { return m_level; }
    /// The policy the calling thread runs under now (SCHED_*).
    static int currentPolicy();
    /// The calling thread's nice value now.
    static int currentNice();
    /// Whether a thread of this process may return from SCHED_IDLE; found
    /// out once by trying it on a short-lived thread.
    bool canLeaveIdle() const;
    /// The nice value that setNormal() restores.
    int normalNice() const { return m_nice; }

private:
    int m_nice = 0;
    Level m_level = Level::Normal;
    mutable bool m_idleProbed = false;
    mutable bool m_idleLeavable = false;
};
