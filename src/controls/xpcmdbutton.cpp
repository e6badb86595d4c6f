#include "xpcmdbutton.h"

#include "cursor.h"
#include "propertybag.h"
#include "xpfaces.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcutEvent>
#include <QTimer>

#include <cmath>

namespace {

constexpr int kHoverInterval = 250;
const QColor kCaptionColour(0, 0, 0);
const QColor kDisabledCaptionColour(161, 161, 146);

qint16 buttonCode(Qt::MouseButtons buttons)
{
    qint16 code = 0;
    if (buttons & Qt::LeftButton)
        code |= 1;
    if (buttons & Qt::RightButton)
        code |= 2;
    if (buttons & Qt::MiddleButton)
        code |= 4;
    return code;
}

qint16 shiftCode(Qt::KeyboardModifiers modifiers)
{
    qint16 code = 0;
    if (modifiers & Qt::ShiftModifier)
        code |= 1;
    if (modifiers & Qt::ControlModifier)
        code |= 2;
    if (modifiers & Qt::AltModifier)
        code |= 4;
    return code;
}

struct KeyCodePair
{
    int key;
    qint16 code;
};

// Keys other than letters, digits and function keys; the punctuation keys as
// on a US layout, shifted or not.
constexpr KeyCodePair kKeyCodes[] = {
    { Qt::Key_Backspace, 0x08 },
    { Qt::Key_Tab, 0x09 },
    { Qt::Key_Backtab, 0x09 },
    { Qt::Key_Clear, 0x0C },
    { Qt::Key_Return, 0x0D },
    { Qt::Key_Enter, 0x0D },
    { Qt::Key_Shift, 0x10 },
    { Qt::Key_Control, 0x11 },
    { Qt::Key_Alt, 0x12 },
    { Qt::Key_Pause, 0x13 },
    { Qt::Key_CapsLock, 0x14 },
    { Qt::Key_Escape, 0x1B },
    { Qt::Key_Space, 0x20 },
    { Qt::Key_PageUp, 0x21 },
    { Qt::Key_PageDown, 0x22 },
    { Qt::Key_End, 0x23 },
    { Qt::Key_Home, 0x24 },
    { Qt::Key_Left, 0x25 },
    { Qt::Key_Up, 0x26 },
    { Qt::Key_Right, 0x27 },
    { Qt::Key_Down, 0x28 },
    { Qt::Key_Print, 0x2C },
    { Qt::Key_Insert, 0x2D },
    { Qt::Key_Delete, 0x2E },
    { Qt::Key_ParenRight, 0x30 },
    { Qt::Key_Exclam, 0x31 },
    { Qt::Key_At, 0x32 },
    { Qt::Key_NumberSign, 0x33 },
    { Qt::Key_Dollar, 0x34 },
    { Qt::Key_Percent, 0x35 },
    { Qt::Key_AsciiCircum, 0x36 },
    { Qt::Key_Ampersand, 0x37 },
    { Qt::Key_Asterisk, 0x38 },
    { Qt::Key_ParenLeft, 0x39 },
    { Qt::Key_Menu, 0x5D },
    { Qt::Key_NumLock, 0x90 },
    { Qt::Key_ScrollLock, 0x91 },
    { Qt::Key_Semicolon, 0xBA },
    { Qt::Key_Colon, 0xBA },
    { Qt::Key_Equal, 0xBB },
    { Qt::Key_Plus, 0xBB },
    { Qt::Key_Comma, 0xBC },
    { Qt::Key_Less, 0xBC },
    { Qt::Key_Minus, 0xBD },
    { Qt::Key_Underscore, 0xBD },
    { Qt::Key_Period, 0xBE },
    { Qt::Key_Greater, 0xBE },
    { Qt::Key_Slash, 0xBF },
    { Qt::Key_Question, 0xBF },
    { Qt::Key_QuoteLeft, 0xC0 },
    { Qt::Key_AsciiTilde, 0xC0 },
    { Qt::Key_BracketLeft, 0xDB },
    { Qt::Key_BraceLeft, 0xDB },
    { Qt::Key_Backslash, 0xDC },
    { Qt::Key_Bar, 0xDC },
    { Qt::Key_BracketRight, 0xDD },
    { Qt::Key_BraceRight, 0xDD },
    { Qt::Key_Apostrophe, 0xDE },
    { Qt::Key_QuoteDbl, 0xDE },
};

constexpr KeyCodePair kKeypadCodes[] = {
    { Qt::Key_Asterisk, 0x6A },
    { Qt::Key_Plus, 0x6B },
    { Qt::Key_Minus, 0x6D },
    { Qt::Key_Period, 0x6E },
    { Qt::Key_Slash, 0x6F },
};

/// The Windows virtual-key code of a key, as the key events carry it; 0 for
/// keys without one.
qint16 keyCode(const QKeyEvent *event)
{
    const int key = event->key();
    const bool keypad = event->modifiers() & Qt::KeypadModifier;
    if (keypad && key >= Qt::Key_0 && key <= Qt::Key_9)
        return static_cast<qint16>(0x60 + key - Qt::Key_0);
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))
        return static_cast<qint16>(key);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return static_cast<qint16>(0x70 + key - Qt::Key_F1);
    if (keypad) {
        for (const KeyCodePair &pair : kKeypadCodes) {
            if (pair.key == key)
                return pair.code;
        }
    }
    for (const KeyCodePair &pair : kKeyCodes) {
        if (pair.key == key)
            return pair.code;
    }
    return 0;
}

/// The caption as it reads aloud: "&&" is a literal "&", a single "&" only
/// marks the access key.
QString withoutAccessKeyMarker(const QString &caption)
{
    QString out;
    out.reserve(caption.size());
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption.at(i) != u'&') {
            out += caption.at(i);
        } else if (i + 1 < caption.size() && caption.at(i + 1) == u'&') {
            out += u'&';
            ++i;
        }
    }
    return out;
}

/// Shows the flat button to screen readers as the push button it is: its
/// caption as name, a press action that clicks, and the caption label hidden,
/// so the button is not read as a bare label inside a filler.
class XpCmdButtonAccessible : public QAccessibleWidget
{
public:
    explicit XpCmdButtonAccessible(xpcmdbutton *button)
        : QAccessibleWidget(button, QAccessible::Button)
    { }

    xpcmdbutton *button() const { return static_cast<xpcmdbutton *>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        switch (t) {
        case QAccessible::Name: {
            // A name set by the window (for instance to tell buttons apart)
            // wins over the caption.
            const QString given = widget()->accessibleName();
            return given.isEmpty() ? withoutAccessKeyMarker(button()->Caption()) : given;
        }
        case QAccessible::Accelerator: {
            const QKeySequence key = QKeySequence::mnemonic(button()->Caption());
            return key.isEmpty() ? QString() : key.toString(QKeySequence::NativeText);
        }
        default:
            return QAccessibleWidget::text(t);
        }
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.defaultButton = button()->State() == 1;
        // A disabled button takes no focus, whatever its focus policy.
        s.focusable = s.focusable && widget()->isEnabled();
        return s;
    }

    // The caption is the button's name; as a child it would be read twice.
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }

    QStringList actionNames() const override
    {
        return QStringList { pressAction() } + QAccessibleWidget::actionNames();
    }

    QStringList keyBindingsForAction(const QString &actionName) const override
    {
        if (actionName == pressAction()) {
            const QString key = text(QAccessible::Accelerator);
            return key.isEmpty() ? QStringList() : QStringList { key };
        }
        return QAccessibleWidget::keyBindingsForAction(actionName);
    }

    void doAction(const QString &actionName) override
    {
        if (actionName != pressAction()) {
            QAccessibleWidget::doAction(actionName);
            return;
        }
        // As a mouse click would: nothing while the button, or its window, is disabled.
        if (widget()->isEnabled())
            emit button()->Click();
    }
};

QAccessibleInterface *accessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String(xpcmdbutton::staticMetaObject.className()) && object
        && object->isWidgetType())
        return new XpCmdButtonAccessible(static_cast<xpcmdbutton *>(object));
    return nullptr;
}

} // namespace

xpcmdbutton::xpcmdbutton(QWidget *parent)
    : QWidget(parent)
    , pc(XpFaces::picture(), 1, XpFaces::CellCount)
    , lbl(new QLabel(this))
    , Timer1(new QTimer(this))
{
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    Q_UNUSED(accessibleInstalled);

    // The face image covers every pixel; nothing underneath needs painting.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);

    lbl->setObjectName(QStringLiteral("lbl"));
    lbl->setTextFormat(Qt::PlainText);
    lbl->setAutoFillBackground(false);
    lbl->setMouseTracking(true);
    // As its own buddy the label shows the access key underlined and grabs
    // it; the shortcut is taken over in eventFilter.
    lbl->setBuddy(this);
    lbl->installEventFilter(this);
    lbl->adjustSize();
    updateCaptionColour();

    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(kHoverInterval);
    connect(Timer1, &QTimer::timeout, this, &xpcmdbutton::hoverCheck);

    RedrawFace();
}

xpcmdbutton::~xpcmdbutton() = default;

qint32 xpcmdbutton::State() const
{
    return m_state;
}

void xpcmdbutton::setState(qint32 vNewValue)
{
    m_state = vNewValue;
    emit propertyChanged(QStringLiteral("State"));
    RedrawFace();
}

bool xpcmdbutton::Enabled() const
{
    // The control's own flag, not the one inherited from a disabled parent.
    return !testAttribute(Qt::WA_ForceDisabled);
}

void xpcmdbutton::setEnabled(bool New_Enabled)
{
    m_settingEnabled = true;
    QWidget::setEnabled(New_Enabled);
    m_settingEnabled = false;
    emit propertyChanged(QStringLiteral("Enabled"));
    RedrawFace();
    updateCaptionColour();
}

QString xpcmdbutton::Caption() const
{
    return lbl->text();
}

void xpcmdbutton::setCaption(const QString &vNewCaption)
{
    if (lbl->text() != vNewCaption) {
        lbl->setText(vNewCaption);
        lbl->adjustSize();
        resizeSteps();
        if (QAccessible::isActive()) {
            QAccessibleEvent nameChanged(this, QAccessible::NameChanged);
            QAccessible::updateAccessibility(&nameChanged);
        }
    }
    emit propertyChanged(QStringLiteral("Caption"));
}

QFont xpcmdbutton::Font() const
{
    return m_fontSet ? m_font : QWidget::font();
}

void xpcmdbutton::setFont(const QFont &vNewFont)
{
    m_font = vNewFont;
    m_fontSet = true;
    QWidget::setFont(vNewFont);
    lbl->setFont(vNewFont);
    lbl->adjustSize();
    resizeSteps();
    emit propertyChanged(QStringLiteral("Font"));
}

const QImage &xpcmdbutton::faceImage() const
{
    return m_face;
}

int xpcmdbutton::paintedCell() const
{
    return m_paintedCell;
}

QLabel *xpcmdbutton::captionLabel() const
{
    return lbl;
}

QTimer *xpcmdbutton::hoverTimer() const
{
    return Timer1;
}

void xpcmdbutton::RedrawFace()
{
    // Other State values keep the face chosen last, even while disabled.
    if (m_state == 1)
        FaceIndex = XpFaces::DefaultLook;
    else if (m_state == 0)
        FaceIndex = XpFaces::Resting;
    PaintFace(Enabled() ? FaceIndex : static_cast<qint16>(XpFaces::Disabled));
}

void xpcmdbutton::PaintFace(qint16 cell)
{
    const int W = width();
    const int H = height();
    if (m_face.size() != size()) {
        m_face = QImage(size(), QImage::Format_RGB32);
        m_face.fill(palette().color(QPalette::Window));
    }
    if (W <= 0 || H <= 0 || cell < 0 || cell >= pc.cellCount())
        return;

    struct Piece
    {
        QRect destination;
        QRect source;
    };
    // Corners at their own size, edges stretched along one axis, the centre in both.
    const Piece pieces[] = {
        { { 0, 0, 3, 3 }, { 0, 0, 3, 3 } },
        { { W - 3, 0, 3, 3 }, { 15, 0, 3, 3 } },
        { { W - 3, H - 3, 3, 3 }, { 15, 18, 3, 3 } },
        { { 0, H - 3, 3, 3 }, { 0, 18, 3, 3 } },
        { { 3, 0, W - 6, 3 }, { 3, 0, 12, 3 } },
        { { W - 3, 3, 3, H - 6 }, { 15, 3, 3, 15 } },
        { { 0, 3, 3, H - 6 }, { 0, 3, 3, 15 } },
        { { 3, H - 3, W - 6, 3 }, { 3, 18, 12, 3 } },
        { { 3, 3, W - 6, H - 6 }, { 3, 3, 12, 15 } },
    };

    QPainter painter(&m_face);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    for (const Piece &piece : pieces) {
        // Below 6 pixels an edge or the centre has no room; the corners overlap.
        if (piece.destination.width() <= 0 || piece.destination.height() <= 0)
            continue;
        painter.drawImage(piece.destination, pc.GraphicCell(cell), piece.source);
    }
    painter.end();

    m_paintedCell = cell;
    update();
}

void xpcmdbutton::InitProperties(const QString &containerName, const QFont &containerFont)
{
    setAmbient(containerName, containerFont);
    setEnabled(true);
    setCaption(containerName);
    setFont(containerFont);
}

void xpcmdbutton::WriteProperties(PropertyBag &PropBag) const
{
    PropBag.write(
        QStringLiteral("State"), QVariant::fromValue<qint32>(m_state), QVariant::fromValue<qint32>(0));
    PropBag.write(QStringLiteral("Enabled"), Enabled(), true);
    PropBag.write(QStringLiteral("Caption"), Caption(), ambientName());
    PropBag.write(QStringLiteral("Font"), Font(), ambientFont());
}

void xpcmdbutton::ReadProperties(const PropertyBag &PropBag)
{
    // A saved State is applied too, so that a save and load keep the look.
    const QVariant state = PropBag.read(QStringLiteral("State"), QVariant::fromValue<qint32>(0));
    setState(state.toInt());
    setEnabled(PropBag.read(QStringLiteral("Enabled"), true).toBool());
    setCaption(PropBag.read(QStringLiteral("Caption"), ambientName()).toString());
    setFont(PropBag.read(QStringLiteral("Font"), ambientFont()).value<QFont>());
}

void xpcmdbutton::setAmbient(const QString &containerName, const QFont &containerFont)
{
    m_ambientName = containerName;
    m_ambientFont = containerFont;
    m_hasAmbientName = true;
    m_hasAmbientFont = true;
}

QString xpcmdbutton::ambientName() const
{
    return m_hasAmbientName ? m_ambientName : objectName();
}

QFont xpcmdbutton::ambientFont() const
{
    if (m_hasAmbientFont)
        return m_ambientFont;
    return parentWidget() ? parentWidget()->font() : QApplication::font();
}

bool xpcmdbutton::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
        RedrawFace();
        break;
    case QEvent::EnabledChange:
        // Also when the flag is changed through the QWidget interface.
        if (!m_settingEnabled) {
            RedrawFace();
            updateCaptionColour();
        }
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

bool xpcmdbutton::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != lbl)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
        // Filters see events that a disabled widget would not take.
        if (isEnabled())
            handleMouse(lbl, static_cast<QMouseEvent *>(event));
        return true;
    case QEvent::Shortcut: {
        // The access key of the caption.
        const auto *shortcut = static_cast<QShortcutEvent *>(event);
        if (shortcut->isAmbiguous())
            setFocus(Qt::ShortcutFocusReason);
        else
            emit Click();
        return true;
    }
    default:
        return QWidget::eventFilter(watched, event);
    }
}

void xpcmdbutton::paintEvent(QPaintEvent *event)
{
    // Only shows the persistent face; painting it is RedrawFace's job.
    QPainter painter(this);
    painter.drawImage(event->rect(), m_face, event->rect());
}

void xpcmdbutton::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    resizeSteps();
}

void xpcmdbutton::mousePressEvent(QMouseEvent *event)
{
    handleMouse(this, event);
}

void xpcmdbutton::mouseMoveEvent(QMouseEvent *event)
{
    handleMouse(this, event);
}

void xpcmdbutton::mouseReleaseEvent(QMouseEvent *event)
{
    handleMouse(this, event);
}

void xpcmdbutton::mouseDoubleClickEvent(QMouseEvent *event)
{
    handleMouse(this, event);
}

void xpcmdbutton::handleMouse(QWidget *receiver, QMouseEvent *event)
{
    event->accept();
    const float X = static_cast<float>(event->position().x());
    const float Y = static_cast<float>(event->position().y());
    const qint16 shift = shiftCode(event->modifiers());

    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        // The second press of a double-click is a press like any other, but
        // its release raises no second Click.
        m_doubleClickPress = event->type() == QEvent::MouseButtonDblClick;
        if (event->button() == Qt::LeftButton)
            m_leftPressed = true;
        emit MouseDown(buttonCode(event->button()), shift, X, Y);
        PaintFace(XpFaces::Pressed);
        break;
    case QEvent::MouseMove: {
        if (!Timer1->isActive())
            Timer1->start();
        // The receiver's coordinates against the control's size, edges included.
        if (X < 0 || Y < 0 || X > width() || Y > height())
            break;
        const qint16 button = buttonCode(event->buttons());
        emit MouseMove(button, shift, X, Y);
        PaintFace(button == 1 ? XpFaces::Pressed : XpFaces::Hover);
        break;
    }
    case QEvent::MouseButtonRelease: {
        emit MouseUp(buttonCode(event->button()), shift, X, Y);
        RedrawFace();
        if (event->button() != Qt::LeftButton)
            break;
        const bool clicks = m_leftPressed && !m_doubleClickPress
            && rect().contains(receiver->mapTo(this, event->position().toPoint()));
        m_leftPressed = false;
        m_doubleClickPress = false;
        if (clicks)
            emit Click();
        break;
    }
    default:
        break;
    }
}

void xpcmdbutton::keyPressEvent(QKeyEvent *event)
{
    // Keys only raise the key events: the control has no keyboard click.
    emit KeyDown(keyCode(event), shiftCode(event->modifiers()));
    const QString text = event->text();
    if (!text.isEmpty() && text.at(0).unicode() < 0x8000)
        emit KeyPress(static_cast<qint16>(text.at(0).unicode()));
    event->accept();
}

void xpcmdbutton::keyReleaseEvent(QKeyEvent *event)
{
    if (!event->isAutoRepeat())
        emit KeyUp(keyCode(event), shiftCode(event->modifiers()));
    event->accept();
}

void xpcmdbutton::resizeSteps()
{
    RedrawFace();
    // Centred both ways; a caption wider than the control is cut off on both sides.
    const int top = static_cast<int>(std::floor((height() - lbl->height()) / 2.0));
    const int left = static_cast<int>(std::floor((width() - lbl->width()) / 2.0));
    lbl->move(left, top);
}

void xpcmdbutton::hoverCheck()
{
    const QPoint p = mapFromGlobal(CursorPosition::current().pos());
    // Only the geometry counts; the right and bottom edges are inside.
    if (p.x() < 0 || p.y() < 0 || p.x() > width() || p.y() > height()) {
        Timer1->stop();
        emit MouseOut();
        RedrawFace();
    }
}

void xpcmdbutton::updateCaptionColour()
{
    QPalette palette = lbl->palette();
    palette.setColor(QPalette::WindowText, Enabled() ? kCaptionColour : kDisabledCaptionColour);
    lbl->setPalette(palette);
}
