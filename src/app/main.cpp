#include "appicon.h"
#include "badgecounts.h"
#include "frmmail.h"
#include "launcherentry.h"
#include "process.h"
#include "singleinstance.h"
#include "statuscommands.h"
#include "statusservice.h"
#include "translations.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSessionManager>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

/// The options, with texts in the user's language where a translation is loaded.
struct Options
{
    QCommandLineOption hidden { QStringLiteral("hidden"),
        QCoreApplication::translate("main",
            "Start in the notification area without showing the window (shown anyway when there is no "
            "notification area).") };
    QCommandLineOption status { QStringLiteral("status"),
        QCoreApplication::translate(
            "main", "Print the running program's accounts and counts as one line of JSON, then exit.") };
    QCommandLineOption watch { QStringLiteral("watch"),
        QCoreApplication::translate("main",
            "Print the running program's accounts and counts as one line of JSON now and after every "
            "change, until the program ends.") };
    QCommandLineOption check { QStringLiteral("check"),
        QCoreApplication::translate(
            "main", "Ask the running program to check all accounts now, then exit.") };
};

void addOptions(QCommandLineParser &parser, const Options &options)
{
    parser.setApplicationDescription(
        QCoreApplication::translate("main", "Watches up to six POP3 and IMAP mailboxes."));
    // "-reverse" or "-stylesheet" are the toolkit's, not -r -e -v ... or -s -t -y ... -h.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addHelpOption();
    parser.addVersionOption();
    for (const QCommandLineOption &option : { options.hidden, options.status, options.watch, options.check })
        parser.addOption(option);
}

/// Whether the arguments ask only a question of a running program (or for
/// help or the version): then no display, window or single instance is needed.
bool isClientRun(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    const Options options;
    addOptions(parser, options);
    parser.parse(arguments);
    return parser.isSet(options.status) || parser.isSet(options.watch) || parser.isSet(options.check)
        || parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))
        || parser.isSet(QStringLiteral("version"));
}

/// Ends a client run at once. Left to the usual end, the bus library's
/// thread may still read a message while the types it needs are being
/// destroyed, and says so on stderr, where scripts read only our words.
[[noreturn]] void endClient(int code)
{
    std::fflush(nullptr);
    ::_exit(code);
}

} // namespace

int main(int argc, char *argv[])
{
    // Decided before any application object exists: a question from a
    // script or a status bar must work without a display.
    const bool clientRun = isClientRun(argc, argv);
    std::unique_ptr<QCoreApplication> application = clientRun ? std::make_unique<QCoreApplication>(argc, argv)
                                                              : std::make_unique<QApplication>(argc, argv);
    // Before any text is made: the options' help too is in the user's language.
    installTranslations(*application);
    QCoreApplication::setApplicationName(QStringLiteral("Mailvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MAILVANE_VERSION));

    QCommandLineParser parser;
    const Options options;
    addOptions(parser, options);
    // Unknown arguments are left alone, as before there were options: a
    // session manager may add its own.
    parser.parse(QCoreApplication::arguments());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp();
    // The toolkit's options too: the parser's own handling prints and exits.
    if (parser.isSet(QStringLiteral("help-all")))
        parser.process(QCoreApplication::arguments());
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (parser.isSet(options.status))
        endClient(StatusCommands::printStatus());
    if (parser.isSet(options.watch))
        endClient(StatusCommands::watchStatus());
    if (parser.isSet(options.check))
        endClient(StatusCommands::requestCheck());

    auto &app = static_cast<QApplication &>(*application);
    QApplication::setWindowIcon(appIcon());
    // The window hides to the notification area; only the exit steps end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    // One program per user: a second start shows the first one's window and ends.
    SingleInstance instance;
    if (!instance.claim())
        return 0;

    frmMail window;
    QObject::connect(&instance, &SingleInstance::showRequested, &window, &frmMail::showFromTray);

    // Scripts and status bars ask on the session bus; without one the
    // program runs as before.
    StatusService status(window);
    QString problem;
    if (!status.publish(&problem))
        std::fprintf(stderr, "Mailvane: no D-Bus service: %s\n", qPrintable(problem));

    // The count on the launcher's icon, as the tray's tooltip counts.
    LauncherEntry launcher;
    QObject::connect(&window.badges(), &BadgeCounts::changed, &launcher, &LauncherEntry::setCount);
    launcher.setCount(window.badges().total());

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
    if (!parser.isSet(options.hidden) || !window.startHidden())
        window.show();
    return QApplication::exec();
}
