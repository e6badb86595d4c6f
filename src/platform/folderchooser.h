#pragma once

#include <QString>

class QWidget;

/// Asks the user for a folder. Tests install a scripted chooser instead of
/// the real dialog.
class FolderChooser
{
public:
    virtual ~FolderChooser() = default;
    /// The chosen folder's path, or "" when the user cancelled.
    virtual QString chooseFolder(QWidget *parent, const QString &title) = 0;

    /// The chooser in use; the real one unless a test installed another.
    static FolderChooser &current();
    /// Installs `chooser` (not owned); nullptr restores the real one.
    static void install(FolderChooser *chooser);
};

/// Qt's folder dialog, the platform's native one where there is one.
class QtFolderChooser final : public FolderChooser
{
public:
    QString chooseFolder(QWidget *parent, const QString &title) override;
};
