#pragma once

#include <QDialog>
#include <QPointer>

class PeriodicTimer;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimeEdit;

/// The file name of the gateway program inside the folder the user picks.
#ifdef Q_OS_WIN
inline constexpr char FerrymanFileName[] = "Ferryman.exe";
#else
inline constexpr char FerrymanFileName[] = "Ferryman";
#endif

/// "Mailvane Options": edits the global options in the section "Options"
/// and, on OK, restarts the main window's periodic check timer with the new
/// period.
class frmOptions : public QDialog
{
    Q_OBJECT

public:
    explicit frmOptions(PeriodicTimer &timer, QWidget *parent = nullptr);
    ~frmOptions() override;

    /// Shows the dialog modally and returns its result; when one is already
    /// open it is brought forward instead and QDialog::Rejected is returned.
    static int showModal(QWidget *parent, PeriodicTimer &timer);
    /// Shows the dialog without blocking (deleted when it closes); an open
    /// one is brought forward instead. Returns the dialog shown.
    static frmOptions *showModeless(QWidget *parent, PeriodicTimer &timer);
    /// The dialog that is open now, if any.
    static frmOptions *openInstance();

    /// Whether `path` names a file Ferryman can be started from.
    static bool isUsableProgram(const QString &path);
    /// "Notify me of new mail" as stored ("isNotify"); on when absent.
    static bool isNotifyOn();
    /// "Badge counts" as stored ("BadgeCounts"): true for "new", the
    /// messages announced since the user last looked; unread otherwise.
    static bool badgeCountsNew();

private:
    void Form_Load();
    void OKButton_Click();
    void cmdBrowse_Click();
    void bringForward();

    PeriodicTimer &m_timer;
    QCheckBox *chkGetOnStart;
    QCheckBox *chkExitConfirm;
    QLabel *Label4;
    QComboBox *cboInterval;
    QLabel *Label5;
    QLabel *Label1;
    QLineEdit *txtStoreDir;
    QPushButton *cmdBrowse;
    QLabel *Label2;
    QCheckBox *chkLoad;
    QCheckBox *chkKill;
    QCheckBox *chkAlwaysOnline;
    QCheckBox *chkNotify;
    QLabel *lblBadgeCounts;
    QComboBox *cboBadgeCounts;
    // What comes with an announcement of new mail, and when none comes.
    QCheckBox *chkSound;
    QLabel *lblSoundFile;
    QLineEdit *txtSoundFile;
    QCheckBox *chkQuiet;
    QTimeEdit *tmQuietFrom;
    QLabel *lblQuietTo;
    QTimeEdit *tmQuietTo;
    QLabel *lblRunOnNewMail;
    QLineEdit *txtRunOnNewMail;
    QPushButton *OKButton;
    QPushButton *CancelButton;

    static QPointer<frmOptions> s_open;
};
