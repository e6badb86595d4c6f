#pragma once

#include <QPoint>

/// Where the pointer is, in screen pixels. Tests move a virtual pointer.
class CursorPosition
{
public:
    virtual ~CursorPosition() = default;
    virtual QPoint pos() const = 0;

    static CursorPosition &current();
    /// Installs `cursor` (not owned); nullptr restores the real pointer.
    static void install(CursorPosition *cursor);
};

class VirtualCursor final : public CursorPosition
{
public:
    QPoint pos() const override { return m_pos; }
    void moveTo(QPoint p) { m_pos = p; }

private:
    QPoint m_pos { -10000, -10000 };
};
