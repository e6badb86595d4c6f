#include "frmmail.h"

#include "accountsettings.h"
#include "announcepolicy.h"
#include "appicon.h"
#include "badgecounts.h"
#include "checkcycle.h"
#include "checkvalue.h"
#include "desktoptray.h"
#include "frmabout.h"
#include "frmaccountsetup.h"
#include "frmoptions.h"
#include "imapsession.h"
#include "link.h"
#include "mailactions.h"
#include "mailclient.h"
#include "mailformat.h"
#include "messagebox.h"
#include "newmailhook.h"
#include "notifier.h"
#include "numtext.h"
#include "popctrl.h"
#include "popsession.h"
#include "priority.h"
#include "process.h"
#include "quiettimes.h"
#include "settingsstore.h"
#include "timers.h"
#include "tray.h"
#include "twips.h"
#include "xpcmdbutton.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <unistd.h>

namespace {

const QString OptionsSection = QStringLiteral("Options");

constexpr std::array<int, 6> StripTops = { 528, 1133, 1738, 2354, 2959, 3564 };

// Badge colours of strips 1 to 5, red in the low byte; strip 0 keeps red.
constexpr std::array<quint32, 6> BadgeColours
    = { 0x0000FF, 0x00FF00, 0xFF0000, 0x007F00, 0x7F0000, 0x00FFFF };

qint64 readWhole(const QString &section, const QString &key)
{
    return RoundHalfEven(ReadNumber(ReadSetting(section, key)));
}

QFont listFont()
{
    QFont font = windowsFont(QStringLiteral("Courier New"), 9.22);
    if (!QFontInfo(font).fixedPitch()) {
        // The columns only line up in a fixed-pitch font.
        QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        fixed.setPointSizeF(9.22);
        return fixed;
    }
    return font;
}

void endProcessNow()
{
    std::fflush(nullptr);
    ::_exit(0);
}

/// For the benchmarks alone (bench/README.md): MAILVANE_BENCH_PUSH_SILENCE_MS
/// shortens the silence after which a push connection must prove it lives,
/// so that a silent outage is timed in seconds, not minutes. Unset or not a
/// positive number, the session keeps its own bound.
std::optional<std::chrono::milliseconds> benchSilenceBound()
{
    bool ok = false;
    const qint64 ms = qEnvironmentVariable("MAILVANE_BENCH_PUSH_SILENCE_MS").toLongLong(&ok);
    if (!ok || ms <= 0)
        return std::nullopt;
    return std::chrono::milliseconds(ms);
}

} // namespace

frmMail::frmMail(MailWindowServices services, QWidget *parent)
    : QMainWindow(parent)
    , m_services(std::move(services))
{
    if (m_services.periodicTimer) {
        m_periodic = m_services.periodicTimer;
    } else {
        m_ownPeriodic = std::make_unique<QtPeriodicTimer>();
        m_periodic = m_ownPeriodic.get();
    }

    if (m_services.trayIcon) {
        m_tray = m_services.trayIcon;
    } else {
        m_ownTray = std::make_unique<DesktopTrayIcon>();
        m_tray = m_ownTray.get();
    }

    if (m_services.notifier)
        useNotifier(m_services.notifier);

    m_quiet = new QuietTimes(m_services.now, this);
    connect(m_quiet, &QuietTimes::heldMailDue, this, &frmMail::tellNewMail);
    m_hook = new NewMailHook(this);
    connect(m_hook, &NewMailHook::failed, this, [this](int Index, const QString &why) {
        m_hookProblem.at(Index) = why;
        showHealth(Index);
    });
    connect(m_hook, &NewMailHook::succeeded, this, [this](int Index) {
        if (!std::exchange(m_hookProblem.at(Index), QString()).isEmpty())
            showHealth(Index);
    });

    setWindowTitle(QStringLiteral("Mailvane"));
    setWindowIcon(appIcon());
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
        | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

    buildControls();
    buildPopupMenu();

    std::array<AccountSessions, 6> sessions {};
    const auto silenceBound = benchSilenceBound();
    // Each account makes the one session its protocol needs.
    const auto makeSession = [silenceBound](Protocol protocol, QObject *parent) -> MailSession * {
        if (protocol == Protocol::Pop3)
            return new PopSession(nullptr, parent);
        auto *imap = new ImapSession(nullptr, parent);
        if (silenceBound)
            imap->setSilenceBound(*silenceBound);
        return imap;
    };
    for (int i = 0; i < 6; ++i) {
        PopCtrl *strip = m_mail[i];
        sessions[i].tick = [strip] { return strip->Checked(); };
        sessions[i].showStatus = [strip](const QString &text) { strip->setLblInfo(text); };
        sessions[i].makeSession = makeSession;
    }
    CycleServices cycleServices;
    cycleServices.periodicTimer = m_periodic;
    cycleServices.isConnected = m_services.isDialUpConnected;
    cycleServices.hangUp = m_services.hangUpDialUp;
    cycleServices.disconnectOnDone = [this] { return checkBoxValue(chkDisconnectOnDone) == 1; };
    cycleServices.networkWatcher
        = m_services.networkWatcher ? m_services.networkWatcher : new NetworkWatcher(this);
    cycleServices.now = m_services.now;
    m_cycle = new CheckCycle(sessions, std::move(cycleServices), this);
    // Each strip shows its account's session.
    for (int i = 0; i < 6; ++i) {
        Account *account = m_cycle->account(i);
        m_mail[i]->showSession(account->session());
        connect(account, &Account::sessionChanged, m_mail[i], &PopCtrl::showSession);
    }
    connect(m_cycle, &CheckCycle::started, this, [this] {
        lblHangUp->clear();
        lblHangUp->hide();
    });
    // The window's one line for what went wrong outside the accounts.
    const auto showProblem = [this](const QString &reason) {
        lblHangUp->setText(reason);
        lblHangUp->show();
    };
    connect(m_cycle, &CheckCycle::hangUpFailed, this, showProblem);
    connect(m_cycle, &CheckCycle::helperFailed, this, showProblem);
    connect(m_cycle, &CheckCycle::healthChanged, this, &frmMail::showHealth);
    connect(m_cycle, &CheckCycle::started, this, &frmMail::showCheckingLayout);
    connect(m_cycle, &CheckCycle::wasReset, this, &frmMail::showIdleLayout);
    connect(m_cycle, &CheckCycle::notConnected, this, [this](bool periodic) { warnNotConnected(periodic); });
    // The counts have changed, the health lines perhaps not.
    connect(m_cycle, &CheckCycle::cycleEnded, this, [this] { m_tray->setToolTip(trayToolTip()); });
    connect(m_cycle, &CheckCycle::pushNewMail, this, [this] { m_tray->setToolTip(trayToolTip()); });
    connect(m_cycle, &CheckCycle::announceNewMail, this, &frmMail::announceNewMail);

    m_badges = new BadgeCounts([this](int Index) { return int(mail(Index)->TotalMails()); }, this);
    // Shown, the window tells new mail itself: only what comes while it is
    // hidden waits for the user to look.
    connect(m_cycle, &CheckCycle::announceNewMail, m_badges, [this](const QList<NewMail> &found) {
        if (!isVisible())
            m_badges->announced(found);
    });
    for (PopCtrl *strip : m_mail)
        connect(strip, &PopCtrl::propertyChanged, m_badges, &BadgeCounts::scheduleUpdate);
    connect(m_badges, &BadgeCounts::changed, this, [this] { m_tray->setToolTip(trayToolTip()); });
    m_actions = new MailActions([this](int Index) { return m_cycle->account(Index); }, this);
    connect(m_actions, &MailActions::acted, m_badges, &BadgeCounts::looked);
    qApp->installEventFilter(this);
}

frmMail::~frmMail()
{
    qApp->removeEventFilter(this);
    disconnect(m_tray, nullptr, this, nullptr);
    m_tray->setContextMenu(nullptr);
    m_periodic->stop();
}

void frmMail::buildControls()
{
    auto *menu = menuBar();
    connect(menu->addAction(tr("E&xit")), &QAction::triggered, this, &frmMail::mnuExit_Click);
    connect(menu->addAction(tr("&Options")), &QAction::triggered, this, &frmMail::mnuOptions_Click);
    connect(menu->addAction(tr("&About")), &QAction::triggered, this, &frmMail::mnuAbout_Click);

    m_client = new QWidget(this);
    setCentralWidget(m_client);
    resize(twipsToPixels(7612), twipsToPixels(5401) + menu->sizeHint().height());

    for (int i = 0; i < 6; ++i) {
        auto *strip = new PopCtrl(m_client);
        strip->setObjectName(QStringLiteral("mail%1").arg(i));
        strip->setAccountNumber(i + 1);
        strip->setGeometry(twipsRect(88, StripTops[i], 7634, 539));
        connect(strip, &PopCtrl::Click, this, [this, i] { mail_Click(i); });
        connect(strip, &PopCtrl::DblClick, this, [this, i] { mail_DblClick(i); });
        m_mail[i] = strip;
    }

    chkAll = new QCheckBox(tr("All"), m_client);
    chkAll->setObjectName(QStringLiteral("chkAll"));
    chkAll->setFont(windowsFont(QStringLiteral("MS Sans Serif"), 7.49));
    chkAll->setGeometry(twipsRect(110, 198, 517, 319));
    // Nothing stands to its right: a longer caption in another language
    // may take the room it needs rather than lose its last letters.
    chkAll->resize(std::max(chkAll->width(), chkAll->sizeHint().width()), chkAll->height());
    chkAll->setAccessibleName(QStringLiteral("Check all accounts"));
    connect(chkAll, &QCheckBox::clicked, this, &frmMail::chkAll_Click);

    chkDisconnectOnDone = new QCheckBox(tr("Disconnect when done"), m_client);
    chkDisconnectOnDone->setObjectName(QStringLiteral("chkDisconnectOnDone"));
    chkDisconnectOnDone->setFont(windowsFont(QStringLiteral("Arial"), 9.22));
    chkDisconnectOnDone->setGeometry(twipsRect(2871, 4158, 2255, 275));
    // A greyed value comes only from the store; the user's click leaves it for good.
    connect(chkDisconnectOnDone, &QCheckBox::clicked, this, [this] {
        if (chkDisconnectOnDone->isTristate() && chkDisconnectOnDone->checkState() != Qt::PartiallyChecked)
            chkDisconnectOnDone->setTristate(false);
    });

    // Made before the buttons and the list, which cover it where they meet.
    lblHangUp = new QLabel(m_client);
    lblHangUp->setObjectName(QStringLiteral("lblHangUp"));
    lblHangUp->setTextFormat(Qt::PlainText);
    lblHangUp->setFont(windowsFont(QStringLiteral("Arial"), 8.25));
    lblHangUp->setStyleSheet(QStringLiteral("color: #a00000"));
    lblHangUp->setGeometry(twipsRect(110, 4440, 7480, 230));
    lblHangUp->hide();

    const QFont buttonFont = windowsFont(QStringLiteral("Arial"), 13.248, true);
    auto makeButton = [&](const char *name, const QString &caption, QRect place) {
        auto *button = new xpcmdbutton(m_client);
        button->setObjectName(QString::fromLatin1(name));
        button->InitProperties(QString::fromLatin1(name), buttonFont);
        button->setCaption(caption);
        button->setFont(buttonFont);
        button->setGeometry(place);
        return button;
    };
    //: The start button; the texts that say "press GO" name it too.
    cmdGo = makeButton("cmdGo", tr("GO"), twipsRect(1672, 4686, 1925, 484));
    cmdStop = makeButton("cmdStop", tr("Stop"), twipsRect(4158, 4686, 1859, 484));
    cmdViewMails = makeButton("cmdViewMails", tr("View Mails"), twipsRect(4774, 4686, 1793, 484));
    cmdRestart = makeButton("cmdRestart", tr("Close List"), twipsRect(4719, 4840, 1859, 429));
    cmdStop->hide();
    cmdRestart->hide();
    connect(cmdGo, &xpcmdbutton::Click, this, &frmMail::cmdGo_Click);
    connect(cmdStop, &xpcmdbutton::Click, this, &frmMail::cmdStop_Click);
    connect(cmdViewMails, &xpcmdbutton::Click, this, &frmMail::cmdViewMails_Click);
    connect(cmdRestart, &xpcmdbutton::Click, this, &frmMail::cmdRestart_Click);

    lstMails = new QListWidget(m_client);
    lstMails->setObjectName(QStringLiteral("lstMails"));
    lstMails->setFont(listFont());
    lstMails->setGeometry(twipsRect(77, 242, 374, 3608));
    lstMails->setSelectionMode(QAbstractItemView::SingleSelection);
    lstMails->setAccessibleName(QStringLiteral("Messages"));
    lstMails->hide();
    connect(lstMails, &QListWidget::itemDoubleClicked, this, [this] { lstMails_DblClick(); });

    lstMailID = new QListWidget(this);
    lstMailID->setObjectName(QStringLiteral("lstMailID"));
    lstMailID->hide();

    txtBody = new QPlainTextEdit(m_client);
    txtBody->setObjectName(QStringLiteral("txtBody"));
    txtBody->setReadOnly(true);
    txtBody->setAccessibleName(QStringLiteral("Message"));
    txtBody->hide();

    chkShowSource = new QCheckBox(tr("Show source (Ctrl+U)"), m_client);
    chkShowSource->setObjectName(QStringLiteral("chkShowSource"));
    chkShowSource->setAccessibleName(QStringLiteral("Show source"));
    chkShowSource->adjustSize();
    chkShowSource->hide();
    connect(chkShowSource, &QCheckBox::toggled, this, [this] { showBody(); });
}

void frmMail::buildPopupMenu()
{
    mnuPopup = new QMenu(QStringLiteral("mnuPopup"), this);
    mnuPopup->setObjectName(QStringLiteral("mnuPopup"));
    auto add = [this](const char *name, const QString &caption, void (frmMail::*handler)()) {
        QAction *action = mnuPopup->addAction(caption);
        action->setObjectName(QString::fromLatin1(name));
        connect(action, &QAction::triggered, this, handler);
        return action;
    };
    mnuShow = add("mnuShow", tr("Show"), &frmMail::mnuShow_Click);
    mnuPopup->addSeparator()->setObjectName(QStringLiteral("sep1"));
    mnuCheck = add("mnuCheck", tr("Check now"), &frmMail::mnuCheck_Click);
    mnuMailClient = add("mnuMailClient", tr("Open mail client"), &frmMail::mnuMailClient_Click);
    mnuQuietHour = mnuPopup->addAction(tr("Quiet for 1 hour"));
    mnuQuietHour->setObjectName(QStringLiteral("mnuQuietHour"));
    connect(mnuQuietHour, &QAction::triggered, this, [this] { m_quiet->quietFor(std::chrono::hours(1)); });
    mnuQuietTomorrow = mnuPopup->addAction(tr("Quiet until tomorrow"));
    mnuQuietTomorrow->setObjectName(QStringLiteral("mnuQuietTomorrow"));
    connect(mnuQuietTomorrow, &QAction::triggered, this, [this] { m_quiet->quietUntilTomorrow(); });
    mnuNotQuiet = mnuPopup->addAction(tr("Not quiet"));
    mnuNotQuiet->setObjectName(QStringLiteral("mnuNotQuiet"));
    connect(mnuNotQuiet, &QAction::triggered, this, [this] { m_quiet->notQuiet(); });
    // Offered while there is quiet to end.
    connect(mnuPopup, &QMenu::aboutToShow, this, [this] { mnuNotQuiet->setEnabled(m_quiet->isQuiet()); });
    mnuOptions1 = add("mnuOptions1", tr("Options"), &frmMail::mnuOptions1_Click);
    mnuAbout1 = add("mnuAbout1", tr("About"), &frmMail::mnuAbout1_Click);
    mnuPopup->addSeparator()->setObjectName(QStringLiteral("sep2"));
    mnuExit1 = add("mnuExit1", tr("Exit"), &frmMail::mnuExit1_Click);
}

void frmMail::addTrayIcon()
{
    m_tray->setContextMenu(mnuPopup);
    connect(m_tray, &TrayIcon::leftClicked, this, &frmMail::TrayIcon_Click, Qt::UniqueConnection);
    connect(m_tray, &TrayIcon::contextRequested, this, &frmMail::TrayIcon_ContextMenu, Qt::UniqueConnection);
    connect(m_tray, &TrayIcon::availabilityChanged, this, &frmMail::trayAvailabilityChanged,
        Qt::UniqueConnection);
    m_tray->show(windowIcon(), trayToolTip());
}

void frmMail::removeTrayIcon()
{
    m_tray->remove();
}

void frmMail::trayAvailabilityChanged(bool available)
{
    if (m_exiting)
        return;
    if (available) {
        if (m_hideWhenTrayComes && isVisible()) {
            hide();
            priority().setLowest();
        }
        m_hideWhenTrayComes = false;
    } else if (!isVisible()) {
        // Nothing could bring it back any more.
        showFromTray();
    }
}

Priority &frmMail::priority() const
{
    return Priority::current();
}

void frmMail::TrayIcon_Click()
{
    // A minimised window counts as hidden: the click brings it back.
    if (isVisible() && !isMinimized()) {
        hide();
        // Hidden, the checks run in the background and yield to other work.
        priority().setLowest();
    } else {
        showFromTray();
    }
}

void frmMail::TrayIcon_ContextMenu(const QPoint &globalPos)
{
    raise();
    activateWindow();
    m_tray->popUpContextMenu(globalPos);
}

void frmMail::showFromTray()
{
    // Asked for: it stays, whatever the icon does.
    m_hideWhenTrayComes = false;
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
    show();
    raise();
    activateWindow();
    // The user is looking again; nothing waits for the next size change.
    priority().setNormal();
}

bool frmMail::startHidden()
{
    // Nothing could bring the window back without a notification area.
    if (!m_tray->isAvailable()) {
        m_hideWhenTrayComes = true;
        return false;
    }
    hide();
    priority().setLowest();
    return true;
}

void frmMail::mnuShow_Click()
{
    if (isVisible() && !isMinimized())
        return;
    showFromTray();
}

void frmMail::mnuMailClient_Click()
{
    int chosen = -1;
    for (int s = 0; s < 6 && chosen < 0; ++s) {
        if (m_badges->newCount(s) > 0)
            chosen = s;
    }
    for (int s = 0; s < 6 && chosen < 0; ++s) {
        const AccountSettings account = AccountSettings::load(s);
        if (!account.name().trimmed().isEmpty() || !account.mailClient().isEmpty())
            chosen = s;
    }
    const QString problem = MailClient::open(AccountSettings::load(std::max(chosen, 0)));
    if (!problem.isEmpty()) {
        askUser(problem, MessageBoxes::Icon::Warning, MessageBoxes::Buttons::Ok, {}, false);
        return;
    }
    // Gone to read it: what was new has been looked at.
    m_badges->looked();
}

void frmMail::mnuOptions1_Click()
{
    // "Badge counts" may have changed.
    connect(frmOptions::showModeless(this, *m_periodic), &QDialog::finished, m_badges,
        &BadgeCounts::scheduleUpdate, Qt::UniqueConnection);
}

void frmMail::mnuAbout1_Click()
{
    frmAbout::showModeless(this, windowIcon());
}

void frmMail::mnuExit1_Click()
{
    // Unloading asks and runs the exit steps; the window may be hidden.
    Form_QueryUnload();
}

void frmMail::Form_Resize()
{
    if (isMinimized()) {
        // Without a notification area nothing could bring a hidden window
        // back, so it stays an ordinary minimised window.
        if (!m_tray->isAvailable())
            return;
        hide();
        // Shown again later at its normal size and place; the state change
        // this causes meets a hidden window and does nothing.
        setWindowState(windowState() & ~Qt::WindowMinimized);
        priority().setLowest();
    } else if (isVisible()) {
        raise();
        activateWindow();
        priority().setNormal();
    }
}

void frmMail::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        Form_Resize();
}

void frmMail::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    Form_Resize();
}

QRect frmMail::screenArea() const
{
    if (QScreen *primary = QGuiApplication::primaryScreen())
        return primary->availableGeometry();
    return QRect(0, 0, 1024, 768);
}

void frmMail::setOuterGeometry(int left, int top, int width, int height)
{
    // The frame exists only once the window is shown; until then it is 0.
    const QSize frame = frameGeometry().size() - geometry().size();
    resize(std::max(1, width - frame.width()), std::max(1, height - frame.height()));
    const QRect area = screenArea();
    move(area.x() + left, area.y() + top);
}

int frmMail::outerWidth() const
{
    return frameGeometry().width();
}

int frmMail::outerHeight() const
{
    return frameGeometry().height();
}

int frmMail::outerTop() const
{
    return frameGeometry().top() - screenArea().top();
}

void frmMail::setCheckValue(QCheckBox *box, int value)
{
    if (value == 2) {
        box->setTristate(true);
        box->setCheckState(Qt::PartiallyChecked);
    } else {
        box->setTristate(false);
        box->setCheckState(value == 1 ? Qt::Checked : Qt::Unchecked);
    }
}

void frmMail::Form_Load()
{
    addTrayIcon();
    m_quiet->readHours();

    // A value outside the minute range cannot be set, so it starts no timer.
    const qint64 minutes = readWhole(OptionsSection, QStringLiteral("Interval"));
    if (minutes > 0 && minutes <= 255)
        m_periodic->start(minutes * 60000);

    // The priority that "normal" restores is the one the program has now.
    Priority::current();

    const QRect area = screenArea();
    setOuterGeometry(
        (area.width() - outerWidth()) / 2, twipsToPixels(200), outerWidth(), twipsToPixels(6000));

    cmdGo->setState(1);

    // Stored check values outside 0 to 2 cannot be set; the box keeps its state.
    const qint64 disconnect = readWhole(OptionsSection, QStringLiteral("DisconnectOnDone"));
    if (disconnect >= 0 && disconnect <= 2)
        setCheckValue(chkDisconnectOnDone, int(disconnect));

    for (int s = 0; s < 6; ++s) {
        const AccountSettings account = AccountSettings::load(s);
        if (account.name().isEmpty())
            continue;
        mail(s)->setAccountName(account.name());
        if (const std::optional<qint16> tick = account.tick())
            mail(s)->setEnabled(*tick);
    }

    for (int s = 1; s < 6; ++s)
        mail(s)->setColor(BadgeColours[s]);

    if (ReadNumber(ReadSetting(OptionsSection, QStringLiteral("isCheckOnStart"))) == 1)
        cmdGo_Click();
}

void frmMail::cmdGo_Click()
{
    if (m_cycle->GO() == CheckCycle::GoResult::NotConnected)
        warnNotConnected();
}

void frmMail::warnNotConnected(bool periodic)
{
    // One box at a time: checks that fail while it is open add no more.
    if (m_boxOpen)
        return;
    askUser(
        tr("You're not connected!"), MessageBoxes::Icon::Warning, MessageBoxes::Buttons::Ok, {}, !periodic);
}

void frmMail::askUser(const QString &text, MessageBoxes::Icon icon, MessageBoxes::Buttons buttons,
    MessageBoxes::Reply reply, bool holdsChecks)
{
    m_boxOpen = true;
    m_cycle->questionOpen = holdsChecks;
    QPointer<frmMail> self(this);
    MessageBoxes::current().ask(this, text, icon, buttons, [self, reply](MessageBoxes::Answer answer) {
        if (!self)
            return;
        self->m_boxOpen = false;
        self->m_cycle->questionOpen = false;
        if (reply)
            reply(answer);
    });
}

void frmMail::showCheckingLayout()
{
    cmdStop->setVisible(true);
    cmdStop->setState(1);
    cmdGo->setCaption(tr("&Disconnect"));
    cmdGo->setState(0);
    cmdViewMails->setVisible(false);
}

QString frmMail::newMessagesText(int count)
{
    // English has a form of its own for one; the catalogues give each
    // language its forms by the count.
    return count == 1 ? tr("1 new message") : tr("%n new messages", nullptr, count);
}

void frmMail::announceNewMail(const QList<NewMail> &newMail)
{
    // Counted all the same; the rules decide only what is told.
    std::array<std::optional<AnnouncePolicy>, 6> policies;
    QList<NewMail> told;
    for (const NewMail &mail : newMail) {
        auto &policy = policies.at(mail.account);
        if (!policy)
            policy = AnnouncePolicy::fromSettings(AccountSettings::load(mail.account));
        if (policy->announces(mail.from, mail.spam))
            told.append(mail);
    }
    if (told.isEmpty())
        return;
    // The hours may have changed in the options since.
    m_quiet->readHours();
    if (m_quiet->hold(told))
        return;
    tellNewMail(told);
}

void frmMail::tellNewMail(const QList<NewMail> &newMail)
{
    // Once per announcement, whether the window is shown or not; the
    // newest message speaks for the rest.
    m_hook->readCommand();
    if (!m_hook->command().isEmpty()) {
        const NewMail &newest = newMail.constLast();
        QStringList names;
        for (const NewMail &found : newMail) {
            const QString name = mail(found.account)->AccountName();
            if (!names.contains(name))
                names << name;
        }
        m_hook->start({ newMail.constFirst().account, names.join(QStringLiteral(", ")), int(newMail.size()),
            newest.from, newest.subject });
    }
    // Shown, the window tells it itself. The cycle calls from its own
    // timer, once the Done that found the mail has returned.
    if (isVisible()) {
        m_unseen = {};
        return;
    }
    if (!frmOptions::isNotifyOn() || !notifier().available()) {
        askNewMail();
        return;
    }
    // Each notification takes the place of the one before, so it names all
    // the user has not seen yet, the newest messages first.
    constexpr qsizetype MaxLines = 5;
    m_unseen.count += int(newMail.size());
    m_unseen.mail += newMail;
    QStringList lines;
    for (auto mail = newMail.crbegin(); mail != newMail.crend() && lines.size() < MaxLines; ++mail) {
        // A check that fetched no headers knows only that mail came.
        if (!mail->from.trimmed().isEmpty() || !mail->subject.trimmed().isEmpty())
            lines << mail->from.simplified() + QStringLiteral(" \u2014 ") + mail->subject.simplified();
    }
    m_unseen.lines = (lines + m_unseen.lines).mid(0, MaxLines);
    // A sound when the options want one and any of the accounts does.
    NotificationSound sound { NotificationSound::Mode::Silent, QString() };
    const QString soundOption = ReadSetting(OptionsSection, QStringLiteral("isSound"));
    if (soundOption.isEmpty() || RoundHalfEven(ReadNumber(soundOption)) != 0) {
        std::array<std::optional<bool>, 6> wanted;
        for (const NewMail &mail : newMail) {
            auto &account = wanted.at(mail.account);
            if (!account)
                account = AnnouncePolicy::fromSettings(AccountSettings::load(mail.account)).sound();
            if (*account) {
                sound = { NotificationSound::Mode::Play,
                    ReadSetting(OptionsSection, QStringLiteral("SoundFile")) };
                break;
            }
        }
    }
    // Plain text: the notifier escapes it where the service renders markup.
    notifier().show(newMessagesText(m_unseen.count), m_unseen.lines.join(u'\n'), QStringLiteral("mailvane"),
        sound, m_actions->offer(m_unseen.mail));
}

void frmMail::askNewMail()
{
    // The question names no number: what it asks about counts as seen.
    m_unseen = {};
    if (m_boxOpen || isVisible())
        return;
    askUser(
        tr("You've got new mail(s). Do you want to view them now?"), MessageBoxes::Icon::Question,
        MessageBoxes::Buttons::YesNo,
        [this](MessageBoxes::Answer answer) {
            if (answer == MessageBoxes::Answer::Yes)
                showNewMail();
        },
        m_cycle->checkByUser());
}

void frmMail::showNewMail()
{
    m_unseen = {};
    showFromTray();
    cmdViewMails_Click();
}

void frmMail::selectListed(const NewMail &one)
{
    // Below the heading and its blank line, each account's name and then
    // its messages.
    int row = 2;
    for (int s = 0; s < one.account; ++s)
        row += 1 + std::max<int>(0, mail(s)->TotalMails());
    PopCtrl *strip = mail(one.account);
    for (int m = 1; m <= strip->TotalMails(); ++m) {
        const MailHeader *record = strip->record(m);
        // By its id: the number may name another message since the check.
        if (one.id.isEmpty() ? m == one.number : record && record->Uid == one.id) {
            lstMails->setCurrentRow(row + m);
            return;
        }
    }
}

Notifier &frmMail::notifier()
{
    // Made only when there is something to tell, so a window that never
    // announces anything never reaches for the session bus.
    if (!m_notifier) {
        m_ownNotifier = std::make_unique<DBusNotifier>();
        useNotifier(m_ownNotifier.get());
    }
    return *m_notifier;
}

void frmMail::useNotifier(Notifier *notifier)
{
    m_notifier = notifier;
    connect(m_notifier, &Notifier::activated, this, [this] {
        // "Open": the one message the notification named is shown in the list.
        const std::optional<NewMail> one = m_actions->shownAlone();
        showNewMail();
        if (one)
            selectListed(*one);
    });
    connect(m_notifier, &Notifier::failed, this, &frmMail::askNewMail);
    // Gone from the screen: the next notification counts afresh.
    connect(m_notifier, &Notifier::closed, this, [this] {
        m_unseen = {};
        m_actions->forget();
    });
    connect(m_notifier, &Notifier::actionInvoked, this, [this](const QString &key) {
        // Acted on: the next notification counts afresh.
        m_unseen = {};
        m_actions->invoke(key);
    });
}

void frmMail::cmdStop_Click()
{
    m_cycle->StopAll();
    cmdStop->setState(0);
    cmdGo->setState(1);
}

void frmMail::cmdRestart_Click()
{
    m_cycle->reset();
}

void frmMail::showIdleLayout()
{
    cmdRestart->setVisible(false);
    const QRect area = screenArea();
    const int width = twipsToPixels(7700);
    setOuterGeometry((area.width() - width) / 2, twipsToPixels(200), width, twipsToPixels(6000));
    chkDisconnectOnDone->setVisible(true);
    //: The start button again, with its accelerator.
    cmdGo->setCaption(tr("&GO"));
    cmdGo->setVisible(true);
    lstMails->setVisible(false);
    cmdStop->setVisible(false);
    cmdViewMails->setVisible(true);
}

void frmMail::OnCheckTimer()
{
    m_cycle->OnCheckTimer();
}

void frmMail::mnuCheck_Click()
{
    cmdGo_Click();
}

void frmMail::mail_Click(int Index)
{
    mail(Index)->setEnabled(mail(Index)->Enabled() == 1 ? 0 : 1);
}

void frmMail::mail_DblClick(int Index)
{
    mail(Index)->setEnabled(1);
    const int result = frmAccountSetUp::showModal(
        Index, this, [this, Index](const QString &name) { mail(Index)->setAccountName(name); },
        mail(Index)->session()->refusedCertificate());
    // New settings may well fix a refused login.
    if (result == QDialog::Accepted)
        m_cycle->resumeAccount(Index);
}

void frmMail::showHealth(int Index)
{
    QStringList lines = m_cycle->health(Index).lines(m_cycle->now());
    if (m_cycle->isPaused(Index))
        //: GO: the caption of the start button.
        lines << tr("Checks paused until you press GO or change the account");
    if (const QString note = m_cycle->pushNote(Index); !note.isEmpty())
        lines << note;
    // Why new mail is told by the count alone on this account.
    if (const QString why = mail(Index)->session()->uidProblem(); !why.isEmpty())
        lines << why;
    if (!m_hookProblem.at(Index).isEmpty())
        lines << m_hookProblem.at(Index);
    // Server text is never markup: escaped, inside a tooltip that is.
    mail(Index)->setToolTip(lines.isEmpty()
            ? QString()
            : QStringLiteral("<p style=\"white-space:pre\">%1</p>")
                  .arg(lines.join(u'\n').toHtmlEscaped().replace(u'\n', QStringLiteral("<br>"))));
    m_tray->setToolTip(trayToolTip());
}

QString frmMail::trayToolTip() const
{
    // The first line is the program's name, which keeps a desktop from
    // taking the rest for markup.
    QStringList lines { QStringLiteral("Mailvane") };
    for (int s = 0; s < 6; ++s) {
        const QStringList health = m_cycle->health(s).lines(m_cycle->now());
        if (health.isEmpty())
            continue;
        QString name = AccountHealth::shortText(mail(s)->AccountName());
        if (name.isEmpty())
            name = tr("Account %1").arg(s + 1);
        QStringList parts;
        if (m_cycle->health(s).lastGood().isValid()) {
            if (BadgeCounts::countsNew()) {
                parts << newMessagesText(m_badges->newCount(s));
            } else {
                const int count = mail(s)->TotalMails();
                parts << (count == 1 ? tr("1 message") : tr("%1 messages").arg(count));
            }
        }
        lines << name + QStringLiteral(": ") + (parts + health).join(QStringLiteral("; "));
    }
    return lines.join(u'\n');
}

void frmMail::chkAll_Click()
{
    const qint16 v = chkAll->checkState() == Qt::Unchecked ? 0 : 1;
    for (int s = 0; s < 6; ++s)
        mail(s)->setEnabled(v);
}

bool frmMail::Form_QueryUnload()
{
    if (m_exiting)
        return true;
    if (ReadNumber(ReadSetting(OptionsSection, QStringLiteral("ExitConfirm"))) == 1) {
        const auto answer = MessageBoxes::current().show(
            this, tr("Really want to quit?"), MessageBoxes::Icon::Question, MessageBoxes::Buttons::YesNo);
        if (answer != MessageBoxes::Answer::Yes)
            return false;
    }
    runExitSteps();
    return true;
}

void frmMail::exitWithoutQuestion()
{
    runExitSteps();
}

void frmMail::runExitSteps()
{
    // A signal may arrive while the question is open or the steps run.
    if (m_exiting)
        return;
    m_exiting = true;

    saveTicks();
    // Push connections say goodbye rather than drop.
    m_cycle->endPush();
    removeTrayIcon();
    if (m_cycle->HelperPid > 0)
        ProcessLauncher::current().terminateStarted();

    if (m_services.endProgram)
        m_services.endProgram();
    else
        endProcessNow();
}

void frmMail::saveTicks()
{
    for (int s = 0; s < 6; ++s) {
        AccountSettings account = AccountSettings::load(s);
        account.setTick(mail(s)->Enabled());
        account.save();
    }
    WriteSetting(
        OptionsSection, QStringLiteral("DisconnectOnDone"), DecimalText(checkBoxValue(chkDisconnectOnDone)));
}

void frmMail::commitData()
{
    if (!m_exiting)
        saveTicks();
}

void frmMail::closeEvent(QCloseEvent *event)
{
    // The window itself never closes: the exit steps end the program.
    event->ignore();
    Form_QueryUnload();
}

QString frmMail::RemoveListedYears(const QString &date, int currentYear)
{
    // Only this year's: a date without its year reads as this year's.
    const QString year = QLatin1Char(' ') + QString::number(currentYear);
    QString result = date;
    const qsizetype p = result.indexOf(year);
    // The blank stays; the digits and the character after them go.
    if (p >= 0 && result.size() > p + year.size())
        result.remove(p + 1, year.size());
    return result;
}

void frmMail::cmdViewMails_Click()
{
    const QRect area = screenArea();
    const int top = outerTop();
    setOuterGeometry(
        twipsToPixels(50), top, area.width() - twipsToPixels(150), area.height() - twipsToPixels(1200));

    const int h = outerTop() + outerHeight() - twipsToPixels(1600);
    lstMails->clear();
    lstMails->setGeometry(lstMails->x(), lstMails->y(), area.width() - twipsToPixels(460), std::max(1, h));

    const int b = lstMails->y() + lstMails->height() + twipsToPixels(80);
    cmdRestart->setState(1);
    cmdRestart->setVisible(true);
    cmdRestart->move((area.width() - cmdRestart->width()) / 2, b);
    cmdRestart->raise();

    cmdGo->setVisible(false);
    cmdViewMails->setVisible(false);
    chkDisconnectOnDone->setVisible(false);

    lstMailID->clear();
    Bodies = QList<QByteArray> { QByteArray() };

    AddListLine(tr("------ Subject -------"), tr("------ From ------"), tr("-- Date --"));
    lstMailID->addItem(QString());
    AddListLine(QString(), QString(), QString());
    lstMailID->addItem(QString());

    // The texts carry over from one message to the next when a number has
    // no stored record, so such a line repeats the one before it.
    QString Subject, From, sDate;
    QByteArray Body;
    int n = 0;
    const int currentYear = m_cycle->now().date().year();
    for (int s = 0; s < 6; ++s) {
        PopCtrl *strip = mail(s);
        lstMails->addItem(MailFormat::visibleText(strip->AccountName(), true));
        lstMailID->addItem(QString());
        const qint16 total = strip->TotalMails();
        for (qint16 m = 1; m >= 1 && m <= total; ++m) {
            if (const MailHeader *record = strip->record(m)) {
                // Decoded once, here, for the rows; the record stays raw.
                Subject = record->subjectText();
                From = record->fromText();
                sDate = record->dateText();
                Body = record->Body;
            }
            sDate = RemoveListedYears(sDate, currentYear);
            // The blank after the number stood in the raw field; decoded
            // fields have none.
            AddListLine(QStringLiteral("  ") + DecimalText(m) + QStringLiteral(". ") + Subject, From, sDate);
            ++n;
            Bodies.append(Body);
            lstMailID->addItem(DecimalText(n));
            if (m == std::numeric_limits<qint16>::max())
                break;
        }
    }

    lstMails->setVisible(true);
}

void frmMail::AddListLine(const QString &subject, const QString &from, const QString &date)
{
    // Columns are counted as the fixed-pitch font shows them: a wide
    // character takes two cells, a combining mark none.
    lstMails->addItem(MailFormat::listRow(subject, from, date));
}

void frmMail::lstMails_DblClick()
{
    qint64 n = 0;
    const int row = lstMails->currentRow();
    QListWidgetItem *current = lstMails->currentItem();
    if (current && current->isSelected() && row >= 0 && row < lstMailID->count())
        n = RoundHalfEven(ReadNumber(lstMailID->item(row)->text()));
    // A key can only name a body of this listing; anything else shows nothing.
    if (n <= 0 || n >= Bodies.size())
        return;

    cmdRestart->setVisible(false);
    m_shownBody = n;
    chkShowSource->setChecked(false);
    showBody();
    txtBody->setGeometry(twipsToPixels(50), twipsToPixels(10), outerWidth() - twipsToPixels(220),
        outerHeight() - twipsToPixels(1000));
    chkShowSource->move(twipsToPixels(50), txtBody->geometry().bottom() + twipsToPixels(60));
    txtBody->raise();
    chkShowSource->raise();
    txtBody->setVisible(true);
    chkShowSource->setVisible(true);
    txtBody->setFocus();
}

void frmMail::showBody()
{
    if (m_shownBody <= 0 || m_shownBody >= Bodies.size())
        return;
    const QByteArray &record = Bodies.at(m_shownBody);
    if (chkShowSource->isChecked()) {
        // The message as the server holds it (no status line, dots unstuffed,
        // no final "." line), bytes read as UTF-8 where they are valid; cut
        // so that a text box on this thread never takes megabytes.
        constexpr qsizetype MaxSource = 1024 * 1024;
        const QByteArray message = MailFormat::messageBytes(record);
        QByteArrayView shown(message);
        if (message.size() > MaxSource) {
            // At a line end, so no character is split in two.
            shown = shown.first(MaxSource);
            const qsizetype lineEnd = shown.lastIndexOf('\n');
            if (lineEnd >= 0)
                shown = shown.first(lineEnd + 1);
        }
        QString text = MailFormat::visibleText(MailFormat::decodeBytes(shown));
        if (shown.size() < message.size()) {
            if (!text.endsWith(u'\n'))
                text += u'\n';
            text += tr("[Cut here: only the first 1 MiB is shown]");
        }
        txtBody->setPlainText(text);
        return;
    }
    // A preview is a few lines; a record many megabytes long is decoded
    // from its start only, so the view opens at once.
    constexpr qsizetype MaxDecoded = 1024 * 1024;
    const MailFormat::MessageView view = MailFormat::decodeRecord(record.left(MaxDecoded));
    const auto line = [](const QString &name, const QString &value) {
        return name + MailFormat::visibleText(value, true) + QLatin1Char('\n');
    };
    txtBody->setPlainText(line(tr("From: "), view.from)
        + (view.to.isEmpty() ? QString() : line(tr("To: "), view.to)) + line(tr("Date: "), view.date)
        + line(tr("Subject: "), view.subject) + QLatin1Char('\n') + MailFormat::visibleText(view.text));
}

void frmMail::hideBody()
{
    txtBody->setVisible(false);
    chkShowSource->setVisible(false);
    txtBody->clear();
    m_shownBody = 0;
}

bool frmMail::Form_KeyDown(int KeyCode, Qt::KeyboardModifiers Shift)
{
    if (KeyCode == Qt::Key_U && (Shift & Qt::ControlModifier) && !txtBody->isHidden()) {
        chkShowSource->toggle();
        return true;
    }
    if (KeyCode != Qt::Key_Escape)
        return false;
    if (!txtBody->isHidden()) {
        cmdRestart->setVisible(true);
        hideBody();
    } else if (!cmdRestart->isHidden()) {
        cmdRestart_Click();
    } else {
        close();
    }
    return true;
}

void frmMail::mnuExit_Click()
{
    if (!txtBody->isHidden()) {
        hideBody();
        cmdRestart->setVisible(true);
        return;
    }
    close();
}

void frmMail::mnuOptions_Click()
{
    frmOptions::showModal(this, *m_periodic);
    // "Badge counts" may have changed.
    m_badges->scheduleUpdate();
}

void frmMail::mnuAbout_Click()
{
    frmAbout::showModal(this, windowIcon());
}

bool frmMail::eventFilter(QObject *watched, QEvent *event)
{
    // A request to quit the application (the session ending) would otherwise
    // close the window and ask "Really want to quit?" with nobody there.
    if (event->type() == QEvent::Quit && watched == qApp) {
        exitWithoutQuestion();
        return true;
    }
    // The user looks at the window or the list: nothing is new any more.
    if (event->type() == QEvent::Show && (watched == this || watched == lstMails))
        m_badges->looked();
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()
        && static_cast<QWidget *>(watched)->window() == this) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (Form_KeyDown(key->key(), key->modifiers()))
            return true;
    }
    return QMainWindow::eventFilter(watched, event);
}
