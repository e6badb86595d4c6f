#pragma once

/// Lets pending events run while a caller waits for something. The account
/// sessions wait for replies inside it; every handler of the program may run
/// nested inside one call.
class EventPump
{
public:
    virtual ~EventPump() = default;
    /// Blocks until at least one event is pending, then delivers every
    /// pending one and returns.
    virtual void pump() = 0;
    /// Delivers the events that are pending now and returns without waiting.
    virtual void pumpPending() = 0;

    /// The program's pump.
    static EventPump &instance();
};

class QtEventPump final : public EventPump
{
public:
    void pump() override;
    void pumpPending() override;
};
