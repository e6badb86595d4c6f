/*
 * Builds a fixed-size About box from twip positions, with no layout. `Form_Load()` unscrambles the
 * two stored texts into their labels. The two link labels turn red through the event filter and
 * black again in `mouseMoveEvent()` over the bare surface, and a left-button release on `lblCopy`
 * opens the mail link through a replaceable opener. The static `s_open` tracks one open box, so
 * `showModal()` and `showModeless()` bring that box forward instead of making a second one.
 */
#include "frmabout.h"

#include "twips.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

// A `QPointer` becomes null when its box is destroyed, so after a close `openInstance()` gives
// null.
QPointer<frmAbout> frmAbout::s_open;

namespace {

// Empty by default, which sends the link to `QDesktopServices`.
std::function<void(const QUrl &)> g_linkOpener;

// The two texts are kept scrambled so they do not show up as plain strings
// in the program file. Each byte is the Latin-1 code of a character XORed
// with the text's own mask (a short script over the plain text made them).
constexpr unsigned char kDisclaimerMask = 0x2B;
constexpr unsigned char kDisclaimer[] = { 0x66, 0x4A, 0x42, 0x47, 0x5D, 0x4A, 0x45, 0x4E, 0x0B, 0x42, 0x58,
    0x0B, 0x4D, 0x59, 0x4E, 0x4E, 0x0B, 0x58, 0x44, 0x4D, 0x5F, 0x5C, 0x4A, 0x59, 0x4E, 0x0B, 0x4A, 0x45,
    0x4F, 0x0B, 0x48, 0x44, 0x46, 0x4E, 0x58, 0x0B, 0x5C, 0x42, 0x5F, 0x43, 0x44, 0x5E, 0x5F, 0x0B, 0x4A,
    0x45, 0x52, 0x0B, 0x5C, 0x4A, 0x59, 0x59, 0x4A, 0x45, 0x5F, 0x52, 0x07, 0x0B, 0x5F, 0x44, 0x0B, 0x5F,
    0x43, 0x4E, 0x0B, 0x4E, 0x53, 0x5F, 0x4E, 0x45, 0x5F, 0x0B, 0x5B, 0x4E, 0x59, 0x46, 0x42, 0x5F, 0x5F,
    0x4E, 0x4F, 0x0B, 0x49, 0x52, 0x0B, 0x47, 0x4A, 0x5C, 0x05, 0x0B, 0x72, 0x44, 0x5E, 0x0B, 0x5E, 0x58,
    0x4E, 0x0B, 0x42, 0x5F, 0x0B, 0x4A, 0x5F, 0x0B, 0x52, 0x44, 0x5E, 0x59, 0x0B, 0x44, 0x5C, 0x45, 0x0B,
    0x59, 0x42, 0x58, 0x40, 0x05, 0x0B, 0x7B, 0x4A, 0x58, 0x58, 0x5C, 0x44, 0x59, 0x4F, 0x58, 0x0B, 0x4A,
    0x59, 0x4E, 0x0B, 0x40, 0x4E, 0x5B, 0x5F, 0x0B, 0x42, 0x45, 0x0B, 0x5F, 0x43, 0x4E, 0x0B, 0x4F, 0x4E,
    0x58, 0x40, 0x5F, 0x44, 0x5B, 0x0C, 0x58, 0x0B, 0x40, 0x4E, 0x52, 0x59, 0x42, 0x45, 0x4C, 0x0B, 0x5C,
    0x43, 0x4E, 0x45, 0x0B, 0x44, 0x45, 0x4E, 0x0B, 0x59, 0x5E, 0x45, 0x58, 0x10, 0x0B, 0x5C, 0x42, 0x5F,
    0x43, 0x44, 0x5E, 0x5F, 0x0B, 0x44, 0x45, 0x4E, 0x0B, 0x5F, 0x43, 0x4E, 0x52, 0x0B, 0x4A, 0x59, 0x4E,
    0x0B, 0x44, 0x45, 0x47, 0x52, 0x0B, 0x58, 0x48, 0x59, 0x4A, 0x46, 0x49, 0x47, 0x4E, 0x4F, 0x0B, 0x42,
    0x45, 0x0B, 0x5F, 0x43, 0x4E, 0x0B, 0x58, 0x4E, 0x5F, 0x5F, 0x42, 0x45, 0x4C, 0x58, 0x0B, 0x4D, 0x42,
    0x47, 0x4E, 0x07, 0x0B, 0x45, 0x44, 0x5F, 0x0B, 0x4E, 0x45, 0x48, 0x59, 0x52, 0x5B, 0x5F, 0x4E, 0x4F,
    0x11, 0x0B, 0x40, 0x4E, 0x4E, 0x5B, 0x0B, 0x52, 0x44, 0x5E, 0x59, 0x0B, 0x58, 0x4E, 0x5F, 0x5F, 0x42,
    0x45, 0x4C, 0x58, 0x0B, 0x5F, 0x44, 0x0B, 0x52, 0x44, 0x5E, 0x59, 0x58, 0x4E, 0x47, 0x4D, 0x05 };
constexpr unsigned char kCopyMask = 0xC5;
constexpr unsigned char kCopy[] = { 0x92, 0xB7, 0xAC, 0xB1, 0xA0, 0xE5, 0xB1, 0xAA, 0xE5, 0xB1, 0xAD, 0xA0,
    0xE5, 0xA8, 0xA4, 0xAE, 0xA0, 0xB7, 0xFF, 0xE5, 0xA8, 0xA4, 0xAE, 0xA0, 0xB7, 0x85, 0xA8, 0xA4, 0xAC,
    0xA9, 0xB3, 0xA4, 0xAB, 0xA0, 0xEB, 0xA0, 0xBD, 0xA4, 0xA8, 0xB5, 0xA9, 0xA0 };

// `N` comes from the array's type, so every byte is used and no terminator is expected. Each byte
// is XORed with `mask`, and Latin-1 turns it into exactly one character.
template <size_t N> QString unscramble(const unsigned char (&bytes)[N], unsigned char mask)
{
    // Left uninitialized because the loop writes every byte.
    QByteArray plain(static_cast<qsizetype>(N), Qt::Uninitialized);
    for (size_t i = 0; i < N; ++i)
        plain[qsizetype(i)] = char(bytes[i] ^ mask);
    return QString::fromLatin1(plain);
}

// Absolute geometry: the dialog has no layout, so each widget sits at `place`.
QLabel *label(const char *name, const QString &text, QRect place, Qt::Alignment alignment, QWidget *parent)
{
    auto *lbl = new QLabel(text, parent);
    lbl->setObjectName(QLatin1String(name));
    lbl->setGeometry(place);
    lbl->setAlignment(alignment);
    return lbl;
}

// Works on a copy of the palette and changes only the text colour, so the rest of the label's
// palette stays as it was.
void setTextColour(QLabel *lbl, const QColor &colour)
{
    QPalette palette = lbl->palette();
    palette.setColor(QPalette::WindowText, colour);
    lbl->setPalette(palette);
}

// A line is a frame filled with `colour`; its height in pixels gives the thickness.
QFrame *line(const char *name, QRect place, const QColor &colour, QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(QLatin1String(name));
    frame->setGeometry(place);
    frame->setAutoFillBackground(true);
    QPalette palette = frame->palette();
    palette.setColor(QPalette::Window, colour);
    frame->setPalette(palette);
    // A line is drawn on the form; it takes no mouse of its own.
    frame->setAttribute(Qt::WA_TransparentForMouseEvents);
    return frame;
}

} // namespace

// The fixed-size hint and `CustomizeWindowHint` leave only the title and the close button on the
// frame.
frmAbout::frmAbout(const QIcon &icon, QWidget *parent)
    : QDialog(parent,
        Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
            | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("frmAbout"));
    setWindowTitle(tr("About"));
    setFont(windowsFont(QStringLiteral("MS Sans Serif"), 8.25));
    setGeometry(twipsRect(2343, 1936, 5731, 3982));
    // Locks the dialog at the size the twip rectangle gave it.
    setFixedSize(size());
    // A null icon falls back to the application's window icon, both on the frame and at the top
    // left.
    const QIcon shown = icon.isNull() ? QApplication::windowIcon() : icon;
    setWindowIcon(shown);
    // Without tracking, `mouseMoveEvent()` would arrive only while a button is held, and the links
    // would not turn black again.
    setMouseTracking(true);

    picIcon = new QLabel(this);
    picIcon->setObjectName(QStringLiteral("picIcon"));
    // `adjustSize()` below then fits the label to this 32×32 pixmap.
    picIcon->setPixmap(shown.pixmap(32, 32));
    picIcon->move(twipsToPixels(240), twipsToPixels(240));
    picIcon->adjustSize();

    lblTitle = label(
        "lblTitle", QStringLiteral("Mailvane"), twipsRect(1104, 240, 3888, 408), Qt::AlignCenter, this);
    lblTitle->setFont(windowsFont(QStringLiteral("MS Sans Serif"), 13.25, true));
    setTextColour(lblTitle, Qt::black);
    lblVersion = label("lblVersion", tr("Version %1").arg(QStringLiteral(MAILVANE_VERSION)),
        twipsRect(1056, 660, 3888, 228), Qt::AlignRight | Qt::AlignVCenter, this);
    // Filled in by `Form_Load()`.
    lblDisclaimer = label(
        "lblDisclaimer", QString(), twipsRect(330, 1122, 5170, 1485), Qt::AlignLeft | Qt::AlignTop, this);
    lblDisclaimer->setWordWrap(true);
    lblDisclaimer->setFont(windowsFont(QStringLiteral("MS Sans Serif"), 9.22));
    setTextColour(lblDisclaimer, Qt::black);
    lblCopy = label("lblCopy", QString(), twipsRect(539, 2728, 4730, 231), Qt::AlignCenter, this);
    lblCopy->setCursor(Qt::PointingHandCursor);
    lblCopy->setMouseTracking(true);
    // The filter handles hover and click for this label; `lblWeb` below gets hover only.
    lblCopy->installEventFilter(this);
    lblWeb = label("lblWeb", QStringLiteral("www.mailvane.example"), twipsRect(528, 3102, 4730, 165),
        Qt::AlignCenter, this);
    lblWeb->setMouseTracking(true);
    lblWeb->installEventFilter(this);

    // Grey over white: an etched separator above the OK button.
    Line1_0 = line("Line1_0", QRect(twipsToPixels(110), twipsToPixels(3355), twipsToPixels(5657 - 110), 2),
        QColor(0xFF, 0xFF, 0xFF), this);
    Line1_1 = line("Line1_1", QRect(twipsToPixels(99), twipsToPixels(3355), twipsToPixels(5661 - 99), 1),
        QColor(0x80, 0x80, 0x80), this);

    cmdOK = new QPushButton(tr("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setGeometry(twipsRect(2178, 3498, 1260, 345));
    cmdOK->setDefault(true); // Enter; Escape closes through the dialog's own reject
    connect(cmdOK, &QPushButton::clicked, this, &QDialog::accept);

    Form_Load();
    cmdOK->setFocus();
    // Only the first box built is tracked; a box built while another is open does not replace it.
    if (!s_open)
        s_open = this;
}

frmAbout::~frmAbout() = default;

void frmAbout::Form_Load()
{
    lblDisclaimer->setText(unscramble(kDisclaimer, kDisclaimerMask));
    lblCopy->setText(unscramble(kCopy, kCopyMask));
}

QUrl frmAbout::mailLink()
{
    return QUrl(QStringLiteral("mailto:maker@mailvane.example"));
}

void frmAbout::setLinkOpener(std::function<void(const QUrl &)> opener)
{
    g_linkOpener = std::move(opener);
}

void frmAbout::lblCopy_Click()
{
    if (g_linkOpener)
        g_linkOpener(mailLink());
    else
        QDesktopServices::openUrl(mailLink());
}

void frmAbout::mouseMoveEvent(QMouseEvent *event)
{
    // Only the bare surface turns the links black; the separator lines are
    // part of it.
    if (!childAt(event->position().toPoint())) {
        setTextColour(lblCopy, QColor(0, 0, 0));
        setTextColour(lblWeb, QColor(0, 0, 0));
    }
    QDialog::mouseMoveEvent(event);
}

bool frmAbout::eventFilter(QObject *watched, QEvent *event)
{
    if ((watched == lblCopy || watched == lblWeb) && event->type() == QEvent::MouseMove) {
        setTextColour(static_cast<QLabel *>(watched), QColor(255, 0, 0));
        // Consumed so that the label itself never sees the move.
        return true;
    }
    if (watched == lblCopy && event->type() == QEvent::MouseButtonRelease) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // The position is in the label's own coordinates. A press that drags off the label and is
        // released outside it opens nothing.
        if (mouse->button() == Qt::LeftButton && lblCopy->rect().contains(mouse->position().toPoint())) {
            lblCopy_Click();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void frmAbout::bringForward()
{
    // A minimized box is restored first, or raising it would show nothing.
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

frmAbout *frmAbout::openInstance()
{
    return s_open.data();
}

int frmAbout::showModal(QWidget *parent, const QIcon &icon)
{
    if (s_open) {
        s_open->bringForward();
        // Also taken when the open box is modeless; no second box is shown.
        return QDialog::Rejected;
    }
    // Lives on the stack, so it is destroyed when `exec()` returns and `s_open` clears.
    frmAbout box(icon, parent);
    return box.exec();
}

frmAbout *frmAbout::showModeless(QWidget *parent, const QIcon &icon)
{
    if (s_open) {
        s_open->bringForward();
        return s_open.data();
    }
    auto *box = new frmAbout(icon, parent);
    // Deleting on close clears `s_open`, so the next call makes a new box.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    return box;
}
