#include "popctrl.h"

#include "checkvalue.h"
#include "mailformat.h"
#include "numtext.h"
#include "twips.h"

#include <QAccessible>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QRadioButton>
#include <QRegularExpression>

#include <algorithm>

namespace {

// The tick box: a click on the strip ticks or unticks it; the greyed state
// comes only from the Enabled property, and a click on a greyed box clears it.
class TickBox final : public QCheckBox
{
public:
    using QCheckBox::QCheckBox;

protected:
    void nextCheckState() override
    {
        setCheckState(checkState() == Qt::Unchecked ? Qt::Checked : Qt::Unchecked);
    }
};

// The message number box: whoever brings the focus here finds the number
// ready to be typed over.
class DelNoEdit final : public QLineEdit
{
public:
    using QLineEdit::QLineEdit;

protected:
    void focusInEvent(QFocusEvent *event) override
    {
        // After the base class, which selects all on a tab.
        QLineEdit::focusInEvent(event);
        setSelection(0, 3);
    }
};

// The badge: a filled circle. Like a drawn shape it takes no mouse input, so
// clicks on it land on the frame that holds it.
class BadgeCircle final : public QWidget
{
public:
    explicit BadgeCircle(QWidget *parent)
        : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    void setFill(const QColor &color)
    {
        m_fill = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::WindowText), 1));
        painter.setBrush(m_fill);
        painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }

private:
    QColor m_fill = Qt::red;
};

// Colours are kept as red in the low byte, then green, then blue.
QColor fromColorValue(quint32 value)
{
    return QColor(int(value & 0xFF), int((value >> 8) & 0xFF), int((value >> 16) & 0xFF));
}

void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

} // namespace

PopCtrl::PopCtrl(QWidget *parent)
    : QWidget(parent)
{
    m_infoTimer.setSingleShot(true);
    connect(&m_infoTimer, &QTimer::timeout, this, &PopCtrl::showInfo);

    const QFont optionFont = windowsFont(QStringLiteral("MS Sans Serif"), 7.49, true);
    const QFont smallFont = windowsFont(QStringLiteral("Small Fonts"), 5.76, true);
    const QFont labelFont = windowsFont(QStringLiteral("Arial"), 12.1, true);
    const QColor optionText(64, 0, 0);

    m_checked = new TickBox(this);
    m_checked->setObjectName(QStringLiteral("Checked"));
    m_checked->setFont(windowsFont(QStringLiteral("Tahoma"), 17.86, true));
    setTextColor(m_checked, QColor(192, 0, 0));
    m_checked->setGeometry(twipsRect(0, 66, 176, 407));
    // Unticking ends watching the mailbox.
    connect(m_checked, &QCheckBox::stateChanged, this, [this](int state) {
        if (state == Qt::Unchecked && m_active)
            m_active->stopPush();
    });

    m_frame = new QFrame(this);
    m_frame->setObjectName(QStringLiteral("Frame1"));
    m_frame->setFrameStyle(QFrame::Box | QFrame::Sunken);
    m_frame->setGeometry(twipsRect(264, -88, 2739, 583));

    auto *circle = new BadgeCircle(m_frame);
    circle->setObjectName(QStringLiteral("mCircle"));
    circle->setGeometry(twipsRect(44, 121, 418, 418));
    m_circle = circle;

    m_mailNo = new QLabel(m_frame);
    m_mailNo->setTextFormat(Qt::PlainText);
    m_mailNo->setObjectName(QStringLiteral("lblMailNo"));
    m_mailNo->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_mailNo->setFont(labelFont);
    m_mailNo->setForegroundRole(QPalette::HighlightedText);
    m_mailNo->setAutoFillBackground(true);
    m_mailNo->setGeometry(twipsRect(132, 198, 253, 231));

    m_accountName = new QLabel(m_frame);
    m_accountName->setObjectName(QStringLiteral("lblAccountName"));
    m_accountName->setTextFormat(Qt::PlainText);
    m_accountName->setAlignment(Qt::AlignRight | Qt::AlignTop);
    m_accountName->setFont(labelFont);
    setTextColor(m_accountName, QColor(128, 0, 0));
    m_accountName->setGeometry(twipsRect(506, 132, 2123, 264));

    m_info = new QLabel(m_frame);
    m_info->setObjectName(QStringLiteral("lblInfo"));
    // A fixed name; what the line says is its description.
    m_info->setAccessibleName(QStringLiteral("Status"));
    // Server text is never markup: no rich text, no images, no links.
    m_info->setTextFormat(Qt::PlainText);
    m_info->setAlignment(Qt::AlignRight | Qt::AlignTop);
    m_info->setFont(smallFont);
    m_info->setGeometry(twipsRect(506, 396, 2178, 132));

    auto makeOption = [&](const char *name, const QString &text, const QRect &place) {
        auto *button = new QRadioButton(text, this);
        button->setObjectName(QLatin1String(name));
        button->setFont(optionFont);
        setTextColor(button, optionText);
        button->setGeometry(place);
        return button;
    };
    m_optGet = makeOption("optGet", tr("Get Headers"), twipsRect(3036, 176, 1397, 176));
    m_optDel = makeOption("optDel", tr("Del this mail:"), twipsRect(4367, 176, 1397, 176));

    m_delNo = new DelNoEdit(this);
    m_delNo->setObjectName(QStringLiteral("txtDelNo"));
    m_delNo->setAccessibleName(QStringLiteral("Number of the message to delete"));
    m_delNo->setAlignment(Qt::AlignCenter);
    m_delNo->setFont(smallFont);
    {
        QPalette palette = m_delNo->palette();
        palette.setColor(QPalette::Base, QColor(0, 192, 192));
        m_delNo->setPalette(palette);
    }
    m_delNo->setGeometry(twipsRect(5753, 132, 374, 264));

    m_optDelAll = makeOption("optDelAll", tr("DEL ALL"), twipsRect(6292, 176, 1067, 176));

    m_jobs = new QButtonGroup(this);
    m_jobs->addButton(m_optGet);
    m_jobs->addButton(m_optDel);
    m_jobs->addButton(m_optDelAll);
    // The job is read once the mailbox opens, so a change during the login
    // counts.
    connect(m_jobs, &QButtonGroup::buttonToggled, this, &PopCtrl::jobChanged);
    connect(m_delNo, &QLineEdit::textChanged, this, &PopCtrl::jobChanged);

    setTabOrder(m_checked, m_optGet);
    setTabOrder(m_optGet, m_optDel);
    setTabOrder(m_optDel, m_delNo);
    setTabOrder(m_delNo, m_optDelAll);

    connect(m_optDel, &QRadioButton::clicked, this, [this] { m_delNo->setFocus(Qt::OtherFocusReason); });

    for (QWidget *widget : { static_cast<QWidget *>(m_frame), static_cast<QWidget *>(m_mailNo),
             static_cast<QWidget *>(m_accountName), static_cast<QWidget *>(m_info) })
        widget->installEventFilter(this);

    setColor(0x0000FF);
    resize(sizeHint());
    updateAccessibleNames();
}

PopCtrl::~PopCtrl()
{
    // The sessions report to this strip; they must go while it is whole.
    m_infoFrom = nullptr;
}

void PopCtrl::adopt(MailSession *session)
{
    connect(session, &MailSession::finished, this, &PopCtrl::Done);
    connect(session, &MailSession::starting, this, [this, session] {
        // Whoever starts it, a session does the job chosen on the strip,
        // unless its starter brought its own.
        if (!session->config().ownJob)
            session->setJob(job(), deleteNumber());
    });
    connect(session, &MailSession::statusChanged, this, [this, session] {
        // Read from the session when shown: a copy here would make the
        // session copy its whole text at its next progress dot.
        m_infoFrom = session;
        m_infoText.clear();
        infoChanged();
    });
    connect(session, &MailSession::countChanged, this,
        [this](int count) { setLblMailNo(count < 0 ? QString() : DecimalText(count)); });
}

void PopCtrl::showSession(MailSession *session)
{
    if (!session || session == m_active)
        return;
    if (m_active) {
        m_active->disconnect(this);
        if (m_infoFrom == m_active)
            setLblInfo(m_active->statusText());
    }
    m_active = session;
    adopt(session);
}

void PopCtrl::jobChanged()
{
    if (m_active && m_active->isRunning() && !m_active->config().ownJob)
        m_active->setJob(job(), deleteNumber());
}

QSize PopCtrl::sizeHint() const
{
    return twipsRect(0, 0, 7403, 517).size();
}

QString PopCtrl::AccountName() const
{
    return m_accountName->text();
}

void PopCtrl::setAccountName(const QString &name)
{
    m_accountName->setText(name);
    updateAccessibleNames();
    emit propertyChanged(QStringLiteral("AccountName"));
}

qint16 PopCtrl::TotalMails() const
{
    return m_active ? m_active->TotalMails : qint16(0);
}

void PopCtrl::setTotalMails(qint16 count)
{
    // The badge shows what the server said last, not this number.
    if (m_active)
        m_active->TotalMails = count;
    emit propertyChanged(QStringLiteral("TotalMails"));
}

qint16 PopCtrl::Enabled() const
{
    return qint16(checkBoxValue(m_checked));
}

void PopCtrl::setEnabled(qint16 tick)
{
    // A value the box cannot show counts as a plain tick, as any value but
    // 0 already selects "Get Headers" below.
    if (tick < 0 || tick > 2)
        tick = 1;
    m_checked->setCheckState(tick == 0 ? Qt::Unchecked : tick == 1 ? Qt::Checked : Qt::PartiallyChecked);
    if (tick != 0) {
        m_optGet->setChecked(true);
    } else {
        // An exclusive group refuses to clear its checked button.
        m_jobs->setExclusive(false);
        m_optGet->setChecked(false);
        m_jobs->setExclusive(true);
    }
    emit propertyChanged(QStringLiteral("Enabled"));
}

quint32 PopCtrl::Color() const
{
    return m_color;
}

void PopCtrl::setColor(quint32 color)
{
    m_color = color;
    const QColor fill = fromColorValue(color);
    static_cast<BadgeCircle *>(m_circle)->setFill(fill);
    QPalette palette = m_mailNo->palette();
    palette.setColor(QPalette::Window, fill);
    m_mailNo->setPalette(palette);
    emit propertyChanged(QStringLiteral("Color"));
}

void PopCtrl::StopIt()
{
    if (m_active)
        m_active->stop();
}

void PopCtrl::OpenMail(qint16 nMailno, QString &Subject, QString &From, QString &sDate, QString &Body) const
{
    if (!m_active)
        return;
    const QVector<MailHeader> &messages = m_active->Messages;
    if (nMailno < 0 || nMailno >= messages.size())
        return;
    const MailHeader &record = messages.at(nMailno);
    Subject = record.subjectText();
    From = record.fromText();
    sDate = record.dateText();
    Body = QString::fromLatin1(record.Body);
}

const MailHeader *PopCtrl::record(qint16 nMailno) const
{
    if (!m_active)
        return nullptr;
    const QVector<MailHeader> &messages = m_active->Messages;
    return nMailno >= 0 && nMailno < messages.size() ? &messages.at(nMailno) : nullptr;
}

bool PopCtrl::SessionClosed() const
{
    return !m_active || m_active->SessionClosed;
}

QString PopCtrl::lblInfo() const
{
    return infoText();
}

void PopCtrl::setLblInfo(const QString &text)
{
    m_infoFrom = nullptr;
    m_infoText = text;
    infoChanged();
}

const QString &PopCtrl::infoText() const
{
    return m_infoFrom ? m_infoFrom->statusText() : m_infoText;
}

void PopCtrl::infoChanged()
{
    // A long fetch changes the text once per message; the label is laid out
    // and painted at most InfoRepaintMs apart, whatever the mailbox size.
    if (m_infoTimer.isActive())
        return;
    if (!m_infoShown.isValid() || m_infoShown.elapsed() >= InfoRepaintMs)
        showInfo();
    else
        m_infoTimer.start(int(InfoRepaintMs - m_infoShown.elapsed()));
}

void PopCtrl::showInfo()
{
    m_infoShown.start();
    // Only what fits is handed to the label: the start, and the end where
    // the progress grows.
    const QFontMetrics metrics(m_info->font());
    const int width = std::max(1, m_info->width());
    const qsizetype room = width / std::max(1, metrics.horizontalAdvance(QLatin1Char('.'))) + 1;
    QString text = infoText();
    if (text.size() > 2 * room)
        text = text.left(room) + text.right(room);
    // What a server sent may hold line ends and control characters.
    text = MailFormat::visibleText(text, true);
    text = metrics.elidedText(text, Qt::ElideMiddle, width);
    if (m_info->text() != text)
        m_info->setText(text);
    announceStatus();
}

QString PopCtrl::lblMailNo() const
{
    return m_mailNo->text();
}

void PopCtrl::setLblMailNo(const QString &text)
{
    m_mailNo->setText(text);
    updateAccessibleNames();
}

int PopCtrl::Checked() const
{
    return Enabled();
}

bool PopCtrl::optGet() const
{
    return m_optGet->isChecked();
}

bool PopCtrl::optDel() const
{
    return m_optDel->isChecked();
}

bool PopCtrl::optDelAll() const
{
    return m_optDelAll->isChecked();
}

QString PopCtrl::txtDelNo() const
{
    return m_delNo->text();
}

MailJob PopCtrl::job() const
{
    if (optDel())
        return MailJob::DeleteOne;
    if (optDelAll())
        return MailJob::DeleteAll;
    return optGet() ? MailJob::GetHeaders : MailJob::CountOnly;
}

int PopCtrl::deleteNumber() const
{
    return optDel() ? readDeleteNumber(txtDelNo()) : 0;
}

bool PopCtrl::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease
        && type != QEvent::MouseButtonDblClick)
        return QWidget::eventFilter(watched, event);
    const auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton)
        return QWidget::eventFilter(watched, event);

    if (watched == m_frame) {
        // The frame's own area, the badge circle included, only knows the
        // double click.
        if (type == QEvent::MouseButtonDblClick) {
            emit DblClick();
            return true;
        }
        return false;
    }

    // The three labels: a click, and a double click that follows one.
    switch (type) {
    case QEvent::MouseButtonPress:
        m_pressedOn = watched;
        break;
    case QEvent::MouseButtonRelease:
        if (m_pressedOn == watched
            && static_cast<QWidget *>(watched)->rect().contains(mouse->position().toPoint())) {
            m_pressedOn = nullptr;
            emit Click();
        }
        m_pressedOn = nullptr;
        break;
    default:
        // The release that ends a double click is no second Click.
        m_pressedOn = nullptr;
        emit DblClick();
        break;
    }
    return true;
}

void PopCtrl::setAccountNumber(int number)
{
    m_number = number;
    updateAccessibleNames();
}

void PopCtrl::updateAccessibleNames()
{
    const QString name = MailFormat::visibleText(AccountName(), true).simplified();
    const QString number = QString::number(m_number);
    m_checked->setAccessibleName(
        QStringLiteral("Check ") + (name.isEmpty() ? QStringLiteral("account ") + number : name));
    setAccessibleName(name.isEmpty() ? QStringLiteral("Account ") + number : name);
    const QString count = m_mailNo->text();
    m_mailNo->setAccessibleName(count.isEmpty() ? QStringLiteral("Not counted yet")
            : count == QLatin1String("1")       ? QStringLiteral("1 message")
                                                : count + QStringLiteral(" messages"));
}

void PopCtrl::announceStatus()
{
    // The progress dots grow once per message; a screen reader hears the
    // words, not each dot.
    static const QRegularExpression dots(QStringLiteral("\\.{4,}"));
    const QString said = MailFormat::visibleText(infoText(), true).replace(dots, QStringLiteral("..."));
    if (m_info->accessibleDescription() == said)
        return;
    m_info->setAccessibleDescription(said);
    // The line changes while nobody is on it: told as a change of the
    // label's value, as a live region would be.
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent changed(m_info, said);
        QAccessible::updateAccessibility(&changed);
    }
}
