#pragma once

class QCoreApplication;

/// Loads the program's translation for the user's languages (LANGUAGE,
/// LC_ALL, LC_MESSAGES, LANG) and Qt's own one for the standard buttons,
/// both parented to `app`. English needs none: the texts are written in it.
/// Returns true when a translation of the program's texts was loaded.
bool installTranslations(QCoreApplication &app);
