/*
 * Picks the process-wide folder chooser, preferring an installed one over the Qt dialog.
 */
#include "folderchooser.h"

#include <QFileDialog>

namespace {
FolderChooser *g_installed = nullptr;
}

FolderChooser &FolderChooser::current()
{
    // Constructed on the first call even when another chooser is installed.
    static QtFolderChooser real;
    return g_installed ? *g_installed : real;
}

void FolderChooser::install(FolderChooser *chooser)
{
    g_installed = chooser;
}

QString QtFolderChooser::chooseFolder(QWidget *parent, const QString &title)
{
    return QFileDialog::getExistingDirectory(parent, title, QString(), QFileDialog::ShowDirsOnly);
}
