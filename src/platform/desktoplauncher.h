#pragma once

#include <QList>
#include <QUrl>

/// Opens an address with the program the desktop has chosen for its kind
/// (the default mail program for "mailto:"), through the desktop's own
/// launcher.
class DesktopLauncher
{
public:
    virtual ~DesktopLauncher() = default;
    /// False when the desktop has no program for `url` or could not start it.
    virtual bool openUrl(const QUrl &url) = 0;

    /// The launcher in use; the real one unless a test installed another.
    static DesktopLauncher &current();
    /// Installs `launcher` (not owned); nullptr restores the real one.
    static void install(DesktopLauncher *launcher);
};

/// The real launcher: QDesktopServices, which hands the address to the
/// desktop (the portal or xdg-open).
class QtDesktopLauncher final : public DesktopLauncher
{
public:
    bool openUrl(const QUrl &url) override;
};

/// A launcher that opens nothing and records what it was asked; for tests.
class FakeDesktopLauncher final : public DesktopLauncher
{
public:
    bool openUrl(const QUrl &url) override
    {
        opened.append(url);
        return !failOpens;
    }

    QList<QUrl> opened;
    bool failOpens = false;
};
