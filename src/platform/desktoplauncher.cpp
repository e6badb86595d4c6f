/*
 * current() returns the installed launcher if set, else a static QtDesktopLauncher that passes
 * addresses to QDesktopServices.
 */
#include "desktoplauncher.h"

#include <QDesktopServices>

namespace {
DesktopLauncher *g_installed = nullptr;
} // namespace

DesktopLauncher &DesktopLauncher::current()
{
    static QtDesktopLauncher real;
    return g_installed ? *g_installed : real;
}

void DesktopLauncher::install(DesktopLauncher *launcher)
{
    g_installed = launcher;
}

bool QtDesktopLauncher::openUrl(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}
