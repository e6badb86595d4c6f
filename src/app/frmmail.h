#pragma once

#include "messagebox.h"

#include <QDateTime>
#include <QList>
#include <QMainWindow>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>

class BadgeCounts;
class CheckCycle;
class NetworkWatcher;
class NewMailHook;
class MailActions;
class Notifier;
class PeriodicTimer;
class PopCtrl;
class Priority;
class QAction;
class QCheckBox;
class QLabel;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QTimer;
class QuietTimes;
class TrayIcon;
class xpcmdbutton;
struct NewMail;

/// What the main window talks to outside itself. Every empty member takes
/// the real service; tests give their own.
struct MailWindowServices
{
    /// The periodic check timer (not owned); nullptr: the window's own.
    PeriodicTimer *periodicTimer = nullptr;
    /// Whether a check may go out (a dial-up link or any other way out);
    /// empty: the system's online probe.
    std::function<bool()> isDialUpConnected;
    /// Hangs up the dial-up link; empty: the system's link probe.
    std::function<int()> hangUpDialUp;
    /// The last exit step. Empty: flush and end the process at once, so
    /// that nothing runs after the settings were written.
    std::function<void()> endProgram;
    /// The notification-area icon (not owned); nullptr: the system's.
    TrayIcon *trayIcon = nullptr;
    /// Desktop notifications of new mail (not owned); nullptr: the
    /// session bus's notification service, reached once first needed.
    Notifier *notifier = nullptr;
    /// Says when the network comes back (not owned); nullptr: the window's
    /// own, watching the system.
    NetworkWatcher *networkWatcher = nullptr;
    /// The clock of the accounts' health and of the mail list's dates;
    /// empty: the local time.
    std::function<QDateTime()> now;
};

/// The main window: six account strips, GO / Stop / Disconnect, the check
/// cycle over the ticked strips, the periodic check, the mail list and the
/// message view, the notification-area icon with its menu, the window
/// states, and the exit steps.
class frmMail : public QMainWindow
{
    Q_OBJECT
public:
    explicit frmMail(MailWindowServices services = {}, QWidget *parent = nullptr);
    ~frmMail() override;

    // Entry points, in the order they come into play.
    /// Start-up: reads the store, places the window, may start a check.
    void Form_Load();
    /// GO, or Disconnect while a cycle runs.
    void cmdGo_Click();
    void cmdStop_Click();
    /// The reset to the compact idle layout.
    void cmdRestart_Click();
    void OnCheckTimer();
    void mnuCheck_Click();
    void mail_Click(int Index);
    void mail_DblClick(int Index);
    void chkAll_Click();
    /// Every request to close the window: asks when "ExitConfirm" is 1, then
    /// runs the exit steps. False when the user cancelled.
    bool Form_QueryUnload();
    void cmdViewMails_Click();
    void AddListLine(const QString &subject, const QString &from, const QString &date);
    void lstMails_DblClick();
    /// Key preview: every key pressed in the window comes here first.
    /// True when the key was handled.
    bool Form_KeyDown(int KeyCode, Qt::KeyboardModifiers Shift);
    void mnuExit_Click();
    void mnuOptions_Click();
    void mnuAbout_Click();

    // The notification-area icon and its pop-up menu.
    /// A left click on the icon: hides a visible window, shows a hidden one.
    void TrayIcon_Click();
    /// A request for the icon's menu: brings the window forward (also while
    /// it is hidden) and shows mnuPopup at `globalPos`.
    void TrayIcon_ContextMenu(const QPoint &globalPos);
    void mnuShow_Click();
    /// Opens the mail client of the account with mail new since the user
    /// looked, else of the first account set up; a problem is shown in a box.
    void mnuMailClient_Click();
    void mnuOptions1_Click();
    void mnuAbout1_Click();
    void mnuExit1_Click();
    /// Runs after every change of the window's size or state: a minimised
    /// window goes to the notification area at the lowest priority; a
    /// visible one comes forward at normal priority.
    void Form_Resize();
    /// Shows the window at its normal size, in front, at normal priority:
    /// from the icon, "Show", or another start of the program.
    void showFromTray();
    /// Start-up without the window (`mailvane --hidden`): only the icon in
    /// the notification area shows, at the priority of a hidden window.
    /// False, and nothing done, when there is no notification area to
    /// bring the window back from; the window then hides once the icon has
    /// found one, unless it was asked for meanwhile.
    bool startHidden();

    /// The exit steps without the question: for a termination signal or the
    /// end of the desktop session, when nobody may be there to answer. An
    /// application Quit event (the session manager's "die") comes here too.
    void exitWithoutQuestion();
    /// Saves the ticks and "DisconnectOnDone" as the exit does, without
    /// ending anything: the session manager asks for this also when it only
    /// saves the session and the program goes on.
    void commitData();

    /// Removes `currentYear` (the first " yyyy" of it, and the character
    /// after it) from a date as the list shows it; other years stay.
    static QString RemoveListedYears(const QString &date, int currentYear);
    /// The summary of a notification of `count` new messages.
    static QString newMessagesText(int count);

    PopCtrl *mail(int Index) const { return m_mail.at(Index); }
    CheckCycle &cycle() const { return *m_cycle; }
    PeriodicTimer &periodicTimer() const { return *m_periodic; }
    TrayIcon &trayIcon() const { return *m_tray; }
    /// What the tray's tooltip and the launcher's icon count.
    BadgeCounts &badges() const { return *m_badges; }
    /// When new mail is counted but not announced.
    QuietTimes &quietTimes() const { return *m_quiet; }
    /// The command on new mail.
    NewMailHook &newMailHook() const { return *m_hook; }

    QCheckBox *chkAll;
    QCheckBox *chkDisconnectOnDone;
    /// Why the last hang-up was refused; hidden while there is nothing to say.
    QLabel *lblHangUp;
    xpcmdbutton *cmdGo;
    xpcmdbutton *cmdStop;
    xpcmdbutton *cmdViewMails;
    xpcmdbutton *cmdRestart;
    QListWidget *lstMails;
    /// Never shown: the key of each row of lstMails, in the same order.
    QListWidget *lstMailID;
    /// Index 0 stays empty; Bodies[n] is the record (raw) of the n-th
    /// message line.
    QList<QByteArray> Bodies;
    QPlainTextEdit *txtBody;
    /// Shows the message as fetched instead of decoded.
    QCheckBox *chkShowSource;

    /// The icon's pop-up menu; never part of the menu bar.
    QMenu *mnuPopup;
    QAction *mnuShow;
    QAction *mnuCheck;
    QAction *mnuMailClient;
    /// Quiet: new mail is counted, not announced.
    QAction *mnuQuietHour;
    QAction *mnuQuietTomorrow;
    QAction *mnuNotQuiet;
    QAction *mnuOptions1;
    QAction *mnuAbout1;
    QAction *mnuExit1;

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildControls();
    void buildPopupMenu();
    Priority &priority() const;
    void addTrayIcon();
    void removeTrayIcon();
    /// The notification area came or went: a window hidden to a gone icon
    /// comes back.
    void trayAvailabilityChanged(bool available);
    void runExitSteps();
    void saveTicks();
    void showCheckingLayout();
    /// The message of m_shownBody, decoded or as its source.
    void showBody();
    void hideBody();
    void showIdleLayout();
    /// New mail found while the window is hidden is announced by a
    /// notification naming all the user has not seen yet, or by the
    /// question when notifications are off or there is no service for them.
    /// Only what the accounts' rules let through is told, and nothing while
    /// quiet: that is told once quiet ends.
    void announceNewMail(const QList<NewMail> &newMail);
    /// Tells `told`: the command on new mail, and the notification or the
    /// question.
    void tellNewMail(const QList<NewMail> &told);
    void askNewMail();
    /// Shows the window and the mail list, as a Yes to the question does.
    void showNewMail();
    /// Makes the list's row of `one` the current one.
    void selectListed(const NewMail &one);
    Notifier &notifier();
    void useNotifier(Notifier *notifier);
    /// `periodic`: the warning comes from a check the user did not ask for.
    void warnNotConnected(bool periodic = false);
    /// Shows account `Index`'s health on its strip and on the tray icon.
    void showHealth(int Index);
    /// "Mailvane", then one line per account with something to say.
    QString trayToolTip() const;
    /// Asks without waiting; at most one such box is open at a time.
    /// `holdsChecks`: periodic checks skip while it is open; a question a
    /// periodic check raised itself holds nothing back, or one unanswered
    /// box would stop every later check.
    void askUser(const QString &text, MessageBoxes::Icon icon, MessageBoxes::Buttons buttons,
        MessageBoxes::Reply reply, bool holdsChecks = true);
    /// Places the window by its outer measures, in pixels relative to the
    /// available screen area.
    void setOuterGeometry(int left, int top, int width, int height);
    int outerWidth() const;
    int outerHeight() const;
    int outerTop() const;
    QRect screenArea() const;
    static void setCheckValue(QCheckBox *box, int value);

    MailWindowServices m_services;
    std::unique_ptr<PeriodicTimer> m_ownPeriodic;
    PeriodicTimer *m_periodic;
    std::unique_ptr<TrayIcon> m_ownTray;
    TrayIcon *m_tray;
    std::unique_ptr<Notifier> m_ownNotifier;
    Notifier *m_notifier = nullptr;
    QuietTimes *m_quiet = nullptr;
    NewMailHook *m_hook = nullptr;
    /// Why the command on new mail failed last, per strip; empty: it did not.
    std::array<QString, 6> m_hookProblem;
    QWidget *m_client;
    std::array<PopCtrl *, 6> m_mail {};
    CheckCycle *m_cycle = nullptr;
    BadgeCounts *m_badges = nullptr;
    int m_shownBody = 0;
    bool m_exiting = false;
    /// startHidden() found no notification area yet.
    bool m_hideWhenTrayComes = false;
    /// A box of askUser() is open.
    bool m_boxOpen = false;
    /// What the notification on screen names: the number of messages since
    /// the user last saw one, and the newest of them, newest first.
    struct Unseen
    {
        int count = 0;
        QStringList lines;
        /// The messages themselves, oldest first, for the notification's actions.
        QList<NewMail> mail;
    };
    Unseen m_unseen;
    MailActions *m_actions = nullptr;
};
