/*
 * Gives the pointer position through a global hook: the installed CursorPosition if set, else a
 * static RealCursor that reads QCursor.
 */
#include "cursor.h"

#include <QCursor>

namespace {
class RealCursor final : public CursorPosition
{
public:
    QPoint pos() const override { return QCursor::pos(); }
};
CursorPosition *g_installed = nullptr;
} // namespace

CursorPosition &CursorPosition::current()
{
    static RealCursor real;
    return g_installed ? *g_installed : real;
}

void CursorPosition::install(CursorPosition *cursor)
{
    g_installed = cursor;
}
