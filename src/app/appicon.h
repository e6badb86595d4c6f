#pragma once

#include <QIcon>
#include <QImage>

/// The program's icon: a blue and green globe behind a cream envelope with
/// a red stamp, painted in code so every size is sharp.
QImage paintAppIcon(int size);
/// The icon at the sizes desktops ask for.
QIcon appIcon();
/// The same icon, by the name the main window and the icon tool use.
inline QIcon mailvaneIcon()
{
    return appIcon();
}
