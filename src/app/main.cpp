#include "appicon.h"
#include "frmmail.h"
#include "process.h"
#include "singleinstance.h"

#include <QApplication>
#include <QSessionManager>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Mailvane"));
    QApplication::setWindowIcon(appIcon());
    // The window hides to the notification area; only the exit steps end the program.
    QApplication::setQuitOnLastWindowClosed(false);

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
    window.show();
    return app.exec();
}
