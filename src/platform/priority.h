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

/// Linux scheduling of the calling thread. Lowest is SCHED_IDLE when the
/// way back is permitted (privileged, or RLIMIT_NICE allows the nice value
/// the thread had); an unprivileged thread can never leave SCHED_IDLE
/// otherwise, so it then uses SCHED_BATCH, which it may leave at will.
/// Normal is SCHED_OTHER with the nice value the thread had at first.
class LinuxPriority final : public Priority
{
public:
    LinuxPriority();
    void setLowest() override;
    void setNormal() override;
    Level level() const override { return m_level; }
    /// The policy the thread runs under now (SCHED_*).
    static int currentPolicy();
    /// Whether the thread may return from SCHED_IDLE to its nice value.
    bool canLeaveIdle() const;

private:
    int m_nice = 0;
    Level m_level = Level::Normal;
};
