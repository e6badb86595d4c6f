#include "appicon.h"
#include "frmmail.h"
#include "process.h"
#include "singleinstance.h"
#include "translations.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSessionManager>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    installTranslations(app);
    QApplication::setApplicationName(QStringLiteral("Mailvane"));
    QApplication::setWindowIcon(appIcon());
    // The window hides to the notification area; only the exit steps end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Watches up to six POP3 mailboxes."));
    parser.addHelpOption();
    const QCommandLineOption hidden(QStringLiteral("hidden"),
        QStringLiteral("Start in the notification area without showing the window (shown anyway when "
                       "there is no notification area)."));
    parser.addOption(hidden);
    // Unknown arguments are left alone, as before there were options: a
    // session manager may add its own.
    parser.parse(QCoreApplication::arguments());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp();

    // One program per user: a second start shows the first one's window and ends.
    SingleInstance instance;
    if (!instance.claim())
        return 0;

    frmMail window;
    QObject::connect(&instance, &SingleInstance::showRequested, &window, &frmMail::showFromTray);

    // Closing from outside: nobody may be there to answer the exit question.
    // The session manager's "die" arrives as a Quit event the window takes.
    TerminationSignals signalHandler([&window](int) { window.exitWithoutQuestion(); });
#ifndef QT_NO_SESSIONMANAGER
    QObject::connect(
        &app, &QGuiApplication::commitDataRequest, &window,
        [&window](QSessionManager &) { window.commitData(); }, Qt::DirectConnection);
#endif
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, &frmMail::exitWithoutQuestion);

    window.Form_Load();
    // Started at login: only the icon, unless there is nowhere to put it.
    if (!parser.isSet(hidden) || !window.startHidden())
        window.show();
    return app.exec();
}
