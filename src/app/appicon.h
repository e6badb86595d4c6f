#pragma once

#include <QIcon>
#include <QImage>

/// The program's icon: a blue and green globe behind a cream envelope with
/// a red stamp, painted in code so every size is sharp.
QImage paintAppIcon(int size);
/// The icon at the sizes desktops ask for.
QIcon appIcon();
