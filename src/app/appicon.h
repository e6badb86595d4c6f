#pragma once

#include <QIcon>

/// The program's icon: a blue and green globe behind a cream envelope with a
/// red stamp, painted at the usual icon sizes.
QIcon mailvaneIcon();
