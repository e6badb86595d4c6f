/*
 * Builds the Options dialog by hand at fixed twip positions, fills it from the "Options" section
 * of the settings store, and on OK writes the controls back and restarts the periodic check timer.
 * The constructor creates the controls, sets the tab order, wires the buttons and then calls
 * Form_Load. OKButton_Click checks the Ferryman path partway through its writes and keeps the
 * dialog open if the check fails. A static QPointer holds the first dialog built, and showModal
 * and showModeless bring that one forward instead of opening a second.
 */
#include "frmoptions.h"

#include "selectinglineedit.h"

#include "folderchooser.h"
#include "messagebox.h"
#include "numtext.h"
#include "settingsstore.h"
#include "timers.h"
#include "twips.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTimeEdit>

#include <cmath>

// A QPointer goes null by itself when its dialog is destroyed, so once the open dialog closes and
// is deleted, the next showModal or showModeless call builds a new one.
QPointer<frmOptions> frmOptions::s_open;

namespace {

// Every key this file reads or writes lives in this section.
const QString kSection = QStringLiteral("Options");

// A check box whose caption wraps within its place, as a caption two lines
// high does.
class WrappingCheckBox : public QCheckBox
{
public:
    using QCheckBox::QCheckBox;

protected:
    // A plain QCheckBox draws its caption on one line, so this draws the box with its text cleared
    // and then draws the caption word-wrapped into the contents rectangle the style reports.
    void paintEvent(QPaintEvent *) override
    {
        QStylePainter painter(this);
        QStyleOptionButton option;
        initStyleOption(&option);
        const QRect textRect = style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this);
        option.text.clear();
        painter.drawControl(QStyle::CE_CheckBox, option);
        painter.drawItemText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, palette(),
            isEnabled(), text(), QPalette::WindowText);
    }
    // The whole widget is clickable, so the wrapped second line of the caption toggles the box
    // too.
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

// Widens a control whose text does not fit, keeping its right edge (where a
// right-aligned text or a right-hand box sits) and not crossing `minLeft`.
void fitLeftwards(QWidget *w, int minLeft)
{
    // Example: a control 100 px wide whose right edge is at x=199 and whose hint asks for 130 px
    // gets its left edge moved to max(minLeft, 70).
    const int needed = w->sizeHint().width();
    if (needed <= w->width())
        return;
    QRect place = w->geometry();
    place.setLeft(qMax(minLeft, place.right() + 1 - needed));
    w->setGeometry(place);
}

// The template parameter lets the same helper build a WrappingCheckBox; the result is still handed
// back as a QCheckBox pointer.
template <typename Box = QCheckBox>
QCheckBox *checkBox(const char *name, const QString &text, QRect place, QWidget *parent)
{
    auto *box = new Box(text, parent);
    box->setObjectName(QLatin1String(name));
    box->setGeometry(place);
    return box;
}

QLabel *label(const char *name, const QString &text, QRect place, QWidget *parent)
{
    auto *lbl = new QLabel(text, parent);
    lbl->setObjectName(QLatin1String(name));
    lbl->setGeometry(place);
    return lbl;
}

QString checkText(const QCheckBox *box)
{
    // Check boxes are stored as "1" or "0".
    return box->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
}

void loadCheck(QCheckBox *box, const QString &key)
{
    // Checked unless the stored number rounds to 0.
    box->setChecked(RoundHalfEven(ReadNumber(ReadSetting(kSection, key))) != 0);
}

// The stored form of an interval: plain decimal digits, no exponent, and no
// fractional part for a whole number.
QString numberText(double value)
{
    // Whole finite values below 9e18 fit in a qint64 and print as bare digits, so 10.0 becomes
    // "10". Other values print with 15 decimals and lose their trailing zeros and any trailing
    // dot, so 2.5 becomes "2.5".
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e18)
        return DecimalText(qint64(value));
    QString text = QString::number(value, 'f', 15);
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    return text;
}

} // namespace

// CustomizeWindowHint with only the title and close hints leaves the window without minimize or
// maximize buttons.
frmOptions::frmOptions(PeriodicTimer &timer, QWidget *parent)
    : QDialog(parent,
        Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
            | Qt::WindowCloseButtonHint)
    , m_timer(timer)
{
    setObjectName(QStringLiteral("frmOptions"));
    setWindowTitle(tr("Mailvane Options"));
    setFont(windowsFont(QStringLiteral("MS Sans Serif"), 8.25));
    // Taller than the classic layout by three rows, for "Check even when no
    // network is found", "Notify me of new mail" and "Badge counts", and by
    // four for what comes with an announcement; every other control keeps
    // its place.
    setFixedSize(twipsToPixels(6226), twipsToPixels(4770));

    chkGetOnStart
        = checkBox("chkGetOnStart", tr("Check mails on startup"), twipsRect(330, 198, 1859, 242), this);
    // Right-to-left puts the box to the right of its caption, which is why fitLeftwards grows the
    // control leftwards and keeps its right edge.
    chkGetOnStart->setLayoutDirection(Qt::RightToLeft);
    fitLeftwards(chkGetOnStart, 2);
    chkExitConfirm
        = checkBox("chkExitConfirm", tr("Confirm on program exit"), twipsRect(2541, 198, 1914, 242), this);
    chkExitConfirm->setLayoutDirection(Qt::RightToLeft);
    // The second box may widen only as far as 4 px past the first box's right edge, so the two
    // never overlap.
    fitLeftwards(chkExitConfirm, chkGetOnStart->geometry().right() + 4);

    Label4 = label("Label4", tr("Check mails every"), twipsRect(363, 528, 1463, 209), this);
    cboInterval = new QComboBox(this);
    cboInterval->setObjectName(QStringLiteral("cboInterval"));
    // The interval box is editable so any number can be typed; NoInsert keeps a typed value out of
    // the list. OK reads currentText either way.
    cboInterval->setEditable(true);
    cboInterval->setInsertPolicy(QComboBox::NoInsert);
    cboInterval->setGeometry(twipsRect(1815, 484, 539, 264));
    Label5 = label("Label5", tr("minutes"), twipsRect(2541, 528, 869, 209), this);
    // A screen reader names each field as its label says, unit included.
    Label4->setBuddy(cboInterval);
    cboInterval->setAccessibleName(QStringLiteral("Check mails every (minutes)"));
    // The combo box's inner line edit is what takes focus, so it carries the same name.
    cboInterval->lineEdit()->setAccessibleName(cboInterval->accessibleName());

    // The label is right-aligned, so the negative left edge only pushes off-dialog empty space,
    // and its text ends just left of the path field.
    Label1 = label("Label1", tr("Ferryman  Path:"), twipsRect(-539, 1100, 1991, 209), this);
    Label1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    txtStoreDir = new SelectingLineEdit(50, this);
    txtStoreDir->setObjectName(QStringLiteral("txtStoreDir"));
    txtStoreDir->setGeometry(twipsRect(1507, 1067, 2574, 264));
    cmdBrowse = new QPushButton(QStringLiteral("..."), this);
    cmdBrowse->setObjectName(QStringLiteral("cmdBrowse"));
    cmdBrowse->setFont(windowsFont(QStringLiteral("Arial"), 8.25, true));
    // Not auto-default, so Enter in the path field presses OK rather than Browse.
    cmdBrowse->setAutoDefault(false);
    cmdBrowse->setGeometry(twipsRect(4136, 1133, 341, 209));
    Label1->setBuddy(txtStoreDir);
    txtStoreDir->setAccessibleName(QStringLiteral("Ferryman Path"));
    // Its caption says nothing to a screen reader.
    cmdBrowse->setAccessibleName(QStringLiteral("Browse for the folder that holds Ferryman"));

    Label2 = label("Label2",
        tr("Ferryman lets POP clients such as Mailvane read web mail. Enter Ferryman "
           "as the account's POP3 server instead of your web-mail provider's own POP3 "
           "host; Ferryman does the rest."),
        twipsRect(319, 1408, 4213, 836), this);
    Label2->setWordWrap(true);
    Label2->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    chkLoad = checkBox<WrappingCheckBox>(
        "chkLoad", tr("Load Ferryman before checking"), twipsRect(968, 2178, 1584, 374), this);
    chkKill = checkBox<WrappingCheckBox>(
        "chkKill", tr("Kill Ferryman when done"), twipsRect(2904, 2178, 1463, 374), this);
    // Any way out counts as online; this box is for a probe that misses one.
    chkAlwaysOnline = checkBox(
        "chkAlwaysOnline", tr("Check even when no network is found"), twipsRect(968, 2640, 3399, 242), this);
    chkNotify = checkBox("chkNotify", tr("Notify me of new mail"), twipsRect(968, 2904, 3399, 242), this);
    chkNotify->setAccessibleName(chkNotify->text());
    lblBadgeCounts = label("lblBadgeCounts", tr("Badge counts:"), twipsRect(968, 3234, 1300, 209), this);
    cboBadgeCounts = new QComboBox(this);
    cboBadgeCounts->setObjectName(QStringLiteral("cboBadgeCounts"));
    //: What the tray and the launcher icon count: the unread messages.
    cboBadgeCounts->addItem(tr("unread"), QStringLiteral("unread"));
    //: What the tray and the launcher icon count: the messages new since the window was last shown.
    cboBadgeCounts->addItem(tr("new"), QStringLiteral("new"));
    cboBadgeCounts->setGeometry(twipsRect(2310, 3168, 1300, 300));
    lblBadgeCounts->setBuddy(cboBadgeCounts);
    cboBadgeCounts->setAccessibleName(QStringLiteral("Badge counts"));

    chkSound = checkBox("chkSound", tr("Play a sound on new mail"), twipsRect(968, 3498, 3399, 242), this);
    chkSound->setAccessibleName(QStringLiteral("Play a sound on new mail"));
    lblSoundFile = label("lblSoundFile", tr("Sound file:"), twipsRect(968, 3784, 1200, 209), this);
    txtSoundFile = new QLineEdit(this);
    txtSoundFile->setObjectName(QStringLiteral("txtSoundFile"));
    txtSoundFile->setGeometry(twipsRect(2200, 3762, 2167, 264));
    txtSoundFile->setPlaceholderText(tr("the desktop's sound"));
    lblSoundFile->setBuddy(txtSoundFile);
    txtSoundFile->setAccessibleName(QStringLiteral("Sound file"));
    chkQuiet = checkBox("chkQuiet", tr("Quiet hours"), twipsRect(968, 4070, 1200, 242), this);
    chkQuiet->setAccessibleName(QStringLiteral("Quiet hours"));
    tmQuietFrom = new QTimeEdit(this);
    tmQuietFrom->setObjectName(QStringLiteral("tmQuietFrom"));
    tmQuietFrom->setDisplayFormat(QStringLiteral("HH:mm"));
    tmQuietFrom->setGeometry(twipsRect(2200, 4048, 900, 264));
    tmQuietFrom->setAccessibleName(QStringLiteral("Quiet hours from"));
    lblQuietTo = label("lblQuietTo", tr("to"), twipsRect(3150, 4092, 300, 209), this);
    lblQuietTo->setAlignment(Qt::AlignCenter);
    tmQuietTo = new QTimeEdit(this);
    tmQuietTo->setObjectName(QStringLiteral("tmQuietTo"));
    tmQuietTo->setDisplayFormat(QStringLiteral("HH:mm"));
    tmQuietTo->setGeometry(twipsRect(3467, 4048, 900, 264));
    tmQuietTo->setAccessibleName(QStringLiteral("Quiet hours to"));
    lblQuietTo->setBuddy(tmQuietTo);
    // The time boxes are usable only while Quiet hours is checked. Form_Load also sets them
    // directly, because setChecked emits toggled only when the state actually changes.
    const auto followQuiet = [this](bool on) {
        tmQuietFrom->setEnabled(on);
        tmQuietTo->setEnabled(on);
    };
    connect(chkQuiet, &QCheckBox::toggled, this, followQuiet);
    // A screen reader meets the field inside each time box too.
    for (QTimeEdit *edit : { tmQuietFrom, tmQuietTo }) {
        // The line edit inside a QTimeEdit is found by type; a style that has none is simply
        // skipped.
        if (auto *field = edit->findChild<QLineEdit *>())
            field->setAccessibleName(edit->accessibleName());
    }
    lblRunOnNewMail = label("lblRunOnNewMail", tr("Run on new mail:"), twipsRect(968, 4378, 1200, 209), this);
    txtRunOnNewMail = new QLineEdit(this);
    txtRunOnNewMail->setObjectName(QStringLiteral("txtRunOnNewMail"));
    txtRunOnNewMail->setGeometry(twipsRect(2200, 4356, 2167, 264));
    lblRunOnNewMail->setBuddy(txtRunOnNewMail);
    txtRunOnNewMail->setAccessibleName(QStringLiteral("Run on new mail"));
    txtRunOnNewMail->setToolTip(
        tr("A program and its arguments, started without a shell; it finds the "
           "news in MAILVANE_ACCOUNT, MAILVANE_COUNT, MAILVANE_FROM and MAILVANE_SUBJECT"));

    OKButton = new QPushButton(tr("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setGeometry(twipsRect(4928, 1815, 1215, 375));
    OKButton->setDefault(true);
    CancelButton = new QPushButton(tr("Cancel"), this);
    CancelButton->setObjectName(QStringLiteral("CancelButton"));
    CancelButton->setAutoDefault(false);
    CancelButton->setGeometry(twipsRect(4928, 2299, 1215, 375));

    // The tab order follows this list rather than the screen layout: interval, path, OK, Cancel,
    // Browse, then the check boxes and the fields below them.
    QWidget *const order[] = { cboInterval, txtStoreDir, OKButton, CancelButton, cmdBrowse, chkExitConfirm,
        chkGetOnStart, chkLoad, chkKill, chkAlwaysOnline, chkNotify, cboBadgeCounts, chkSound, txtSoundFile,
        chkQuiet, tmQuietFrom, tmQuietTo, txtRunOnNewMail };
    // Starting at 1 chains each control to the one before it.
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    connect(OKButton, &QPushButton::clicked, this, &frmOptions::OKButton_Click);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(cmdBrowse, &QPushButton::clicked, this, &frmOptions::cmdBrowse_Click);

    // Fields are filled only after every control exists. s_open is taken only if it is empty, so a
    // dialog built while another is open does not replace it.
    Form_Load();
    cboInterval->setFocus();
    if (!s_open)
        s_open = this;
}

frmOptions::~frmOptions() = default;

void frmOptions::Form_Load()
{
    // These are the presets; the edit text set below can hold a value that is not among them.
    cboInterval->addItems({ QStringLiteral("1"), QStringLiteral("5"), QStringLiteral("10"),
        QStringLiteral("15"), QStringLiteral("30"), QStringLiteral("60") });
    QString interval = ReadSetting(kSection, QStringLiteral("Interval"));
    // With no stored interval, the box shows 10.
    if (interval.isEmpty())
        interval = QStringLiteral("10");
    cboInterval->setEditText(interval);
    loadCheck(chkGetOnStart, QStringLiteral("isCheckOnStart"));
    loadCheck(chkExitConfirm, QStringLiteral("ExitConfirm"));
    txtStoreDir->setText(ReadSetting(kSection, QStringLiteral("FerrymanPath")));
    loadCheck(chkLoad, QStringLiteral("isLoadFerryman"));
    loadCheck(chkKill, QStringLiteral("isKillFerryman"));
    loadCheck(chkAlwaysOnline, QStringLiteral("isAlwaysOnline"));
    chkNotify->setChecked(isNotifyOn());
    cboBadgeCounts->setCurrentIndex(badgeCountsNew() ? 1 : 0);
    const QString sound = ReadSetting(kSection, QStringLiteral("isSound"));
    // A missing isSound key counts as on.
    chkSound->setChecked(sound.isEmpty() || RoundHalfEven(ReadNumber(sound)) != 0);
    txtSoundFile->setText(ReadSetting(kSection, QStringLiteral("SoundFile")));
    // "H" accepts one or two hour digits, so "7:30" and "07:30" both parse. A blank or malformed
    // value gives an invalid time.
    const QTime from = QTime::fromString(
        ReadSetting(kSection, QStringLiteral("QuietFrom")).trimmed(), QStringLiteral("H:mm"));
    const QTime to = QTime::fromString(
        ReadSetting(kSection, QStringLiteral("QuietTo")).trimmed(), QStringLiteral("H:mm"));
    // Quiet hours count as on only when both times parse and differ; equal times would span
    // nothing.
    const bool quiet = from.isValid() && to.isValid() && from != to;
    chkQuiet->setChecked(quiet);
    // When a time is unset, 22:00 and 07:00 are shown, ready for when the box is checked.
    tmQuietFrom->setTime(from.isValid() ? from : QTime(22, 0));
    tmQuietTo->setTime(to.isValid() ? to : QTime(7, 0));
    tmQuietFrom->setEnabled(quiet);
    tmQuietTo->setEnabled(quiet);
    txtRunOnNewMail->setText(ReadSetting(kSection, QStringLiteral("RunOnNewMail")));
}

bool frmOptions::isNotifyOn()
{
    // Notifications are what a desktop expects: on unless turned off.
    const QString stored = ReadSetting(kSection, QStringLiteral("isNotify"));
    // Example: an absent key or "1" gives true; "0" gives false.
    return stored.isEmpty() || RoundHalfEven(ReadNumber(stored)) != 0;
}

bool frmOptions::badgeCountsNew()
{
    // Only "new", after trimming and in any case, selects new; anything else, including an absent
    // key, means unread.
    return ReadSetting(kSection, QStringLiteral("BadgeCounts"))
               .trimmed()
               .compare(QLatin1String("new"), Qt::CaseInsensitive)
        == 0;
}

// True for an existing regular file; outside Windows the file must also have execute permission.
bool frmOptions::isUsableProgram(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        return false;
#ifdef Q_OS_WIN
    return true;
#else
    return info.isExecutable(); // it is going to be started
#endif
}

void frmOptions::OKButton_Click()
{
    const double minutes = ReadNumber(cboInterval->currentText());
    WriteSetting(kSection, QStringLiteral("Interval"), numberText(minutes));
    // The timer is always stopped first. An interval of zero or less leaves it stopped, which
    // turns off periodic checks.
    m_timer.stop();
    if (minutes > 0) {
        // Example: 2.5 minutes gives 150000 ms. 0.000001 minutes gives 0.06 ms, which rounds to 0,
        // so the timer stays stopped.
        const qint64 periodMs = RoundHalfEven(minutes * 60000.0);
        // A period that rounds to 0 ms would check without pause.
        if (periodMs > 0)
            m_timer.start(periodMs);
    }
    WriteSetting(kSection, QStringLiteral("isCheckOnStart"), checkText(chkGetOnStart));

    const QString path = txtStoreDir->text();
    // An empty path is neither checked nor written, so the stored FerrymanPath stays as it was.
    if (!path.isEmpty()) {
        // A relative path would be found here but started from PATH.
        const bool absolute = QDir::isAbsolutePath(path);
        if (!absolute || !isUsableProgram(path)) {
            // The message wording follows which check failed: a relative path, or a file that is
            // missing or not runnable.
            MessageBoxes::current().show(this,
                absolute ? tr("Ferryman cound not be found. Enter the correct path or leave it blank.")
                         : tr("Ferryman's path must be a full path, starting with /. Enter the full "
                              "path or leave it blank."),
                MessageBoxes::Icon::Warning, MessageBoxes::Buttons::Ok);
            txtStoreDir->setFocus();
            // The dialog stays open for correction. Interval, the restarted timer and
            // isCheckOnStart are already written at this point; the keys below are not.
            return;
        }
        WriteSetting(kSection, QStringLiteral("FerrymanPath"), path);
    }
    WriteSetting(kSection, QStringLiteral("ExitConfirm"), checkText(chkExitConfirm));
    WriteSetting(kSection, QStringLiteral("isLoadFerryman"), checkText(chkLoad));
    WriteSetting(kSection, QStringLiteral("isKillFerryman"), checkText(chkKill));
    WriteSetting(kSection, QStringLiteral("isAlwaysOnline"), checkText(chkAlwaysOnline));
    WriteSetting(kSection, QStringLiteral("isNotify"), checkText(chkNotify));
    // Left out while it says what the absent key means, so a file without it stays as it was.
    if ((cboBadgeCounts->currentIndex() == 1) != badgeCountsNew())
        WriteSetting(kSection, QStringLiteral("BadgeCounts"), cboBadgeCounts->currentData().toString());
    WriteSetting(kSection, QStringLiteral("isSound"), checkText(chkSound));
    WriteSetting(kSection, QStringLiteral("SoundFile"), txtSoundFile->text().trimmed());
    // Blank: no quiet hours.
    const bool quiet = chkQuiet->isChecked();
    // When quiet hours are off, both keys are written blank, which Form_Load reads back as off.
    WriteSetting(kSection, QStringLiteral("QuietFrom"),
        quiet ? tmQuietFrom->time().toString(QStringLiteral("HH:mm")) : QString());
    WriteSetting(kSection, QStringLiteral("QuietTo"),
        quiet ? tmQuietTo->time().toString(QStringLiteral("HH:mm")) : QString());
    WriteSetting(kSection, QStringLiteral("RunOnNewMail"), txtRunOnNewMail->text().trimmed());
    accept();
}

void frmOptions::cmdBrowse_Click()
{
    // An empty result means the chooser was cancelled, and the field is left untouched.
    const QString folder
        = FolderChooser::current().chooseFolder(this, tr("Choose the folder that holds Ferryman"));
    if (folder.isEmpty())
        return;
    // Example: choosing "/opt/ferry" yields "/opt/ferry/" followed by the Ferryman file name.
    QString path = QDir::toNativeSeparators(folder);
    // A root folder already ends with the separator.
    if (!path.endsWith(QDir::separator()))
        path += QDir::separator();
    txtStoreDir->setText(path + QLatin1String(FerrymanFileName));
}

void frmOptions::bringForward()
{
    // A minimized dialog is restored first, because raising it alone would leave it hidden.
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

frmOptions *frmOptions::openInstance()
{
    return s_open.data();
}

// If a dialog is already open, it is brought forward and Rejected is returned without opening a
// second. Otherwise a dialog lives on the stack for the length of exec, and s_open clears when
// that dialog is destroyed on return.
int frmOptions::showModal(QWidget *parent, PeriodicTimer &timer)
{
    if (s_open) {
        s_open->bringForward();
        return QDialog::Rejected;
    }
    frmOptions dialog(timer, parent);
    return dialog.exec();
}

// The dialog is built on the heap with WA_DeleteOnClose, so closing it deletes it and clears
// s_open. The caller gets either the open dialog or the new one.
frmOptions *frmOptions::showModeless(QWidget *parent, PeriodicTimer &timer)
{
    if (s_open) {
        s_open->bringForward();
        return s_open.data();
    }
    auto *dialog = new frmOptions(timer, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    return dialog;
}
