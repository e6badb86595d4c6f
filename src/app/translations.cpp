#include "translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace {

/// The first of the user's languages that has a catalogue in `folder`,
/// loaded; stops at English, the language the texts are written in.
bool loadFirst(
    QCoreApplication &app, const QStringList &languages, const QString &name, const QString &folder)
{
    for (QString language : languages) {
        language.replace(u'-', u'_');
        if (language == QLatin1String("C") || language.startsWith(QLatin1String("en")))
            return false;
        auto *translator = new QTranslator(&app);
        // "de_DE" falls back to "de" inside load().
        if (translator->load(name + u'_' + language, folder)
            && QCoreApplication::installTranslator(translator))
            return true;
        delete translator;
    }
    return false;
}

} // namespace

bool installTranslations(QCoreApplication &app)
{
    const QStringList languages = QLocale::system().uiLanguages();
    const bool loaded = loadFirst(app, languages, QStringLiteral("mailvane"), QStringLiteral(":/i18n"));
    if (loaded)
        loadFirst(
            app, languages, QStringLiteral("qtbase"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    return loaded;
}
