/*
 * Drives an xpcmdbutton inside a shown host window with synthetic mouse, key, timer and
 * accessibility input, then checks the events it raises, the face cell it paints and the
 * properties it saves and loads. Before each test, init parks the virtual cursor far away, shows a
 * fresh 300×200 host and builds a 90×30 button at (20,20) whose signals are all logged as text
 * into m_log. Faces are identified twice: from the painted image's pixels through faceOf and the
 * FaceSignature table, and from the cell number paintedCell reports. initTestCase installs the
 * VirtualCursor as the cursor position source before any test, and cleanupTestCase removes it
 * after the last one.
 */
#include "cursor.h"
#include "privatehome.h"
#include "propertybag.h"
#include "xpcmdbutton.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLabel>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

// Pixels that tell the five faces apart: the first inner row, the frame and
// the last inner row, all unstretched vertically whatever the size.
struct FaceSignature
{
    // Sampled both at the top row and at the middle of the left column, so the frame must have
    // this colour in both places.
    QColor frame;
    // Read from row 1 at mid-width.
    QColor firstInnerRow;
    // Read from row height-2, the row just above the bottom frame row.
    QColor lastInnerRow;
};

// Indexed by face cell as the tests use them: 0 resting, 1 pressed, 2 disabled, 3 hover, 4
// default.
const FaceSignature kFaces[5] = {
    { { 0, 60, 116 }, { 255, 255, 255 }, { 214, 208, 197 } },
    { { 0, 60, 116 }, { 209, 204, 193 }, { 242, 241, 238 } },
    { { 201, 199, 186 }, { 245, 244, 234 }, { 245, 244, 234 } },
    { { 0, 60, 116 }, { 255, 240, 207 }, { 229, 151, 0 } },
    { { 0, 60, 116 }, { 206, 231, 255 }, { 105, 130, 238 } },
};

/// The face an image shows, read from its pixels; -1 when none matches.
int faceOf(const QImage &image)
{
    // Smaller images are not classified, so rows 1 and height-2 are always inner rows and never
    // the frame; a 7×7 face still passes this check.
    if (image.width() < 8 || image.height() < 8)
        return -1;
    // Mid-width column, away from the corners; for a 90-wide face x is 45.
    const int x = image.width() / 2;
    // The first matching entry wins; the first inner row differs between all five entries, so at
    // most one can match.
    for (int cell = 0; cell < 5; ++cell) {
        const FaceSignature &f = kFaces[cell];
        // Four samples; for a 90×30 face they are (45,0) for the frame, (45,1), (45,28), and
        // (0,15) for the left frame.
        if (image.pixelColor(x, 0) == f.frame && image.pixelColor(x, 1) == f.firstInnerRow
            && image.pixelColor(x, image.height() - 2) == f.lastInnerRow
            && image.pixelColor(0, image.height() / 2) == f.frame)
            return cell;
    }
    // Returned for images too small to classify and for pixels that match no entry.
    return -1;
}

// The mouse event kind that sendMouse builds.
enum class Action { Press, Release, DoubleClick, Move };

// One scripted mouse input for mouseSteps, together with the face expected after it.
struct Step
{
    Action action;
    Qt::MouseButton button; // the button that changes
    Qt::MouseButtons buttons; // the buttons held after the step
    // In the target widget's coordinates; sendMouse maps it to global only for the event's screen
    // position.
    QPoint pos;
    int expectedFace; // -1: unchanged
};

// Builds one mouse event from a Step and delivers it synchronously with sendEvent, so the button
// has handled it and repainted before the caller reads its face. The held-buttons mask is set
// exactly as given, which lets a test hold several buttons at once or move with none held.
void sendMouse(QWidget *target, const Step &step)
{
    // Initialised so the variable has a value even if the switch matches no case.
    QEvent::Type type = QEvent::MouseMove;
    switch (step.action) {
    case Action::Press:
        type = QEvent::MouseButtonPress;
        break;
    case Action::Release:
        type = QEvent::MouseButtonRelease;
        break;
    case Action::DoubleClick:
        type = QEvent::MouseButtonDblClick;
        break;
    case Action::Move:
        type = QEvent::MouseMove;
        break;
    }
    // The local position keeps the Step's integer point; the global one follows the widget's
    // current place on screen.
    QMouseEvent event(type, QPointF(step.pos), QPointF(target->mapToGlobal(step.pos)), step.button,
        step.buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

} // namespace

// Registers the step list so addColumn and QFETCH can carry it through QVariant.
Q_DECLARE_METATYPE(QList<Step>)

class TestXpCmdButton : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void createdWithRestingFace();
    void mouseSteps_data();
    void mouseSteps();
    void mouseArguments_data();
    void mouseArguments();
    void clickOrder();
    void doubleClickRaisesOneClick_data();
    void doubleClickRaisesOneClick();
    void captionForwardsMouse();
    void hoverEndsOnTick_data();
    void hoverEndsOnTick();
    void disabledFaceAndGreyCaption();
    void stateSequence_data();
    void stateSequence();
    void keysRaiseOnlyKeyEvents_data();
    void keysRaiseOnlyKeyEvents();
    void accessKeyClicks();
    void captionCentred_data();
    void captionCentred();
    void fontRecentres();
    void nineSlice_data();
    void nineSlice();
    void exposureShowsPersistentFace();
    void initPropertiesOrder();
    void saveDefaultsNotStored();
    void saveOrderAndValues();
    void loadThroughProperties();
    void accessibleAsPushButton_data();
    void accessibleAsPushButton();
    void accessibleStateFollowsTheButton();

private:
    // Creates a shown button at (20,20) in the host and logs each of its signals into m_log as
    // text, including the button mask or key code and the shift mask where the signal carries
    // them.
    xpcmdbutton *makeButton(QSize size = QSize(90, 30));
    // Signals in the order received, such as "MouseDown 1"; cleared in init.
    QStringList m_log;
    // Owns the host window; buttons are its children and are destroyed with it.
    std::unique_ptr<QWidget> m_host;
    // Not owning; points at the button made in init.
    xpcmdbutton *m_button = nullptr;
    // Pointer position the button reads through CursorPosition once it is installed; tests set it
    // with moveTo.
    VirtualCursor m_cursor;
};

void TestXpCmdButton::initTestCase()
{
    // Installed before any button exists, so every hover check reads positions the tests set.
    CursorPosition::install(&m_cursor);
}

void TestXpCmdButton::cleanupTestCase()
{
    // Uninstalled after the last test because m_cursor is destroyed with the test object.
    CursorPosition::install(nullptr);
}

void TestXpCmdButton::init()
{
    m_log.clear();
    // Far outside any window, so no hover timer tick sees the pointer over a button until a test
    // moves it there.
    m_cursor.moveTo(QPoint(-10000, -10000));
    m_host = std::make_unique<QWidget>();
    m_host->resize(300, 200);
    // The button is made only after the host is exposed, so it is shown and painted in a live
    // window.
    m_host->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_host.get()));
    m_button = makeButton();
}

void TestXpCmdButton::cleanup()
{
    // Cleared first, because resetting the host deletes the button it points at.
    m_button = nullptr;
    m_host.reset();
}

xpcmdbutton *TestXpCmdButton::makeButton(QSize size)
{
    // Parented to the host, so the host's destruction frees it.
    auto *b = new xpcmdbutton(m_host.get());
    b->setGeometry(QRect(QPoint(20, 20), size));
    b->show();
    // The test object is the context of each connection, so the connections end with it; the
    // logged strings are what the event lists in the data functions compare against.
    connect(b, &xpcmdbutton::Click, this, [this] { m_log << QStringLiteral("Click"); });
    connect(b, &xpcmdbutton::MouseDown, this,
        [this](qint16 button, qint16, float, float) { m_log << QStringLiteral("MouseDown %1").arg(button); });
    connect(b, &xpcmdbutton::MouseMove, this,
        [this](qint16 button, qint16, float, float) { m_log << QStringLiteral("MouseMove %1").arg(button); });
    connect(b, &xpcmdbutton::MouseUp, this,
        [this](qint16 button, qint16, float, float) { m_log << QStringLiteral("MouseUp %1").arg(button); });
    connect(b, &xpcmdbutton::MouseOut, this, [this] { m_log << QStringLiteral("MouseOut"); });
    connect(b, &xpcmdbutton::KeyDown, this,
        [this](qint16 code, qint16 shift) { m_log << QStringLiteral("KeyDown %1 %2").arg(code).arg(shift); });
    connect(b, &xpcmdbutton::KeyPress, this,
        [this](qint16 ascii) { m_log << QStringLiteral("KeyPress %1").arg(ascii); });
    connect(b, &xpcmdbutton::KeyUp, this,
        [this](qint16 code, qint16 shift) { m_log << QStringLiteral("KeyUp %1 %2").arg(code).arg(shift); });
    return b;
}

void TestXpCmdButton::createdWithRestingFace()
{
    // The face image matches the widget size from construction.
    QCOMPARE(m_button->faceImage().size(), QSize(90, 30));
    QCOMPARE(m_button->paintedCell(), 0);
    QCOMPARE(faceOf(m_button->faceImage()), 0);
    QVERIFY(!m_button->hoverTimer()->isActive());
    // Hover ticks come every 250 ms; the hover tests wait up to 5000 ms, so a slow machine still
    // gets a tick.
    QCOMPARE(m_button->hoverTimer()->interval(), 250);

    // A resize repaints at the new size and keeps the resting face.
    m_button->resize(120, 40);
    QCOMPARE(m_button->faceImage().size(), QSize(120, 40));
    QCOMPARE(faceOf(m_button->faceImage()), 0);
}

void TestXpCmdButton::mouseSteps_data()
{
    // The state is passed to setState before the steps run; the second row shows that 1 makes the
    // release paint the default face.
    QTest::addColumn<qint32>("state");
    QTest::addColumn<QList<Step>>("steps");
    QTest::addColumn<QStringList>("events");

    // Short names keep the step tables readable; noneHeld is the empty button mask.
    const auto L = Qt::LeftButton;
    const auto R = Qt::RightButton;
    const auto M = Qt::MiddleButton;
    const auto none = Qt::NoButton;
    const Qt::MouseButtons noneHeld;

    // A left release over the button returns to face 0 rather than hover and raises MouseUp before
    // Click; only the next move shows hover face 3, logged as MouseMove 0 because no button is
    // held.
    QTest::newRow("left click, then move: hover")
        << 0
        << QList<Step> { { Action::Press, L, L, { 10, 10 }, 1 },
               { Action::Release, L, noneHeld, { 10, 10 }, 0 },
               { Action::Move, none, noneHeld, { 11, 10 }, 3 } }
        << QStringList { "MouseDown 1", "MouseUp 1", "Click", "MouseMove 0" };
    // With state 1 the release paints face 4 instead of 0.
    QTest::newRow("release on the default button shows the default look")
        << 1
        << QList<Step> { { Action::Press, L, L, { 10, 10 }, 1 },
               { Action::Release, L, noneHeld, { 10, 10 }, 4 } }
        << QStringList { "MouseDown 1", "MouseUp 1", "Click" };
    // A move with the right button held shows hover, the right release brings back face 0, and no
    // Click is raised.
    QTest::newRow("right press, move with right held")
        << 0
        << QList<Step> { { Action::Press, R, R, { 10, 10 }, 1 }, { Action::Move, none, R, { 12, 10 }, 3 },
               { Action::Release, R, noneHeld, { 12, 10 }, 0 } }
        << QStringList { "MouseDown 2", "MouseMove 2", "MouseUp 2" };
    // Logged buttons are masks: left 1, right 2, middle 4, so both held logs 3. With two buttons
    // held the face is hover; once only left stays held, pressed face 1 returns.
    QTest::newRow("left and right held: hover face")
        << 0
        << QList<Step> { { Action::Press, L, L, { 10, 10 }, 1 }, { Action::Press, R, L | R, { 10, 10 }, 1 },
               { Action::Move, none, L | R, { 12, 10 }, 3 }, { Action::Move, none, L, { 13, 10 }, 1 } }
        << QStringList { "MouseDown 1", "MouseDown 2", "MouseMove 3", "MouseMove 1" };
    // The middle button logs as 4.
    QTest::newRow("middle button") << 0
                                   << QList<Step> { { Action::Press, M, M, { 10, 10 }, 1 },
                                          { Action::Move, none, M, { 12, 10 }, 3 } }
                                   << QStringList { "MouseDown 4", "MouseMove 4" };
    // Trace: the press gives 1; (60,10) with left held is inside 90×30, still 1; a move with
    // nothing held gives hover 3 and logs MouseMove 0; (91,10), (-1,10) and (10,31) fall outside,
    // so the face stays 3 and no MouseMove is logged; (90,30) counts as inside, so the right and
    // bottom edges are inclusive, and face 1 returns.
    QTest::newRow("drag off keeps the pressed face, back in presses again")
        << 0
        << QList<Step> { { Action::Press, L, L, { 10, 10 }, 1 }, { Action::Move, none, L, { 60, 10 }, 1 },
               { Action::Move, none, noneHeld, { 50, 10 }, 3 }, { Action::Move, none, L, { 91, 10 }, -1 },
               { Action::Move, none, L, { -1, 10 }, -1 }, { Action::Move, none, L, { 10, 31 }, -1 },
               { Action::Move, none, L, { 90, 30 }, 1 } }
        << QStringList { "MouseDown 1", "MouseMove 1", "MouseMove 0", "MouseMove 1" };
    // A release outside still raises MouseUp and returns face 0, but raises no Click.
    QTest::newRow("release outside raises no click") << 0
                                                     << QList<Step> { { Action::Press, L, L, { 10, 10 }, 1 },
                                                            { Action::Release, L, noneHeld, { 200, 10 }, 0 } }
                                                     << QStringList { "MouseDown 1", "MouseUp 1" };
    // Only a left release clicks.
    QTest::newRow("right click raises no click") << 0
                                                 << QList<Step> { { Action::Press, R, R, { 10, 10 }, 1 },
                                                        { Action::Release, R, noneHeld, { 10, 10 }, 0 } }
                                                 << QStringList { "MouseDown 2", "MouseUp 2" };
}

// Replays the steps and after each one checks both the pixels through faceOf and the cell number;
// a step marked -1 keeps the face from the previous step.
void TestXpCmdButton::mouseSteps()
{
    QFETCH(qint32, state);
    QFETCH(QList<Step>, steps);
    QFETCH(QStringList, events);

    // Set before the start face is read, because state 1 changes the face to 4.
    m_button->setState(state);
    // Starting point for leading steps that expect no change.
    int face = m_button->paintedCell();
    for (int i = 0; i < steps.size(); ++i) {
        sendMouse(m_button, steps.at(i));
        if (steps.at(i).expectedFace >= 0)
            face = steps.at(i).expectedFace;
        QVERIFY2(faceOf(m_button->faceImage()) == face, qPrintable(QStringLiteral("step %1").arg(i)));
        QCOMPARE(m_button->paintedCell(), face);
    }
    // Compares the whole log, so an extra or missing event fails the test too.
    QCOMPARE(m_log, events);
}

void TestXpCmdButton::mouseArguments_data()
{
    // shift is the expected modifier mask: shift 1, ctrl 2, alt 4, summed when combined, so all
    // three give 7.
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<int>("shift");
    QTest::newRow("none") << Qt::KeyboardModifiers() << 0;
    QTest::newRow("shift") << Qt::KeyboardModifiers(Qt::ShiftModifier) << 1;
    QTest::newRow("ctrl") << Qt::KeyboardModifiers(Qt::ControlModifier) << 2;
    QTest::newRow("alt") << Qt::KeyboardModifiers(Qt::AltModifier) << 4;
    QTest::newRow("shift ctrl alt") << Qt::KeyboardModifiers(Qt::ShiftModifier | Qt::ControlModifier
        | Qt::AltModifier) << 7;
}

void TestXpCmdButton::mouseArguments()
{
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(int, shift);
    QSignalSpy down(m_button, &xpcmdbutton::MouseDown);
    QSignalSpy move(m_button, &xpcmdbutton::MouseMove);
    QSignalSpy up(m_button, &xpcmdbutton::MouseUp);

    // The press uses x 12.5 to show that the signal passes the event's local position as a float
    // without rounding it.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(12.5, 7),
        QPointF(m_button->mapToGlobal(QPoint(12, 7))), Qt::RightButton, Qt::RightButton, modifiers);
    QApplication::sendEvent(m_button, &press);
    QMouseEvent moved(QEvent::MouseMove, QPointF(30, 20), QPointF(m_button->mapToGlobal(QPoint(30, 20))),
        Qt::NoButton, Qt::RightButton, modifiers);
    QApplication::sendEvent(m_button, &moved);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(31, 21),
        QPointF(m_button->mapToGlobal(QPoint(31, 21))), Qt::RightButton, Qt::NoButton, modifiers);
    QApplication::sendEvent(m_button, &release);

    // Each signal carries the button mask, the shift mask, x and y; the right button is 2.
    QCOMPARE(down.size(), 1);
    QCOMPARE(down.at(0), (QVariantList { qint16(2), qint16(shift), 12.5f, 7.0f }));
    QCOMPARE(move.size(), 1);
    QCOMPARE(move.at(0), (QVariantList { qint16(2), qint16(shift), 30.0f, 20.0f }));
    QCOMPARE(up.size(), 1);
    QCOMPARE(up.at(0), (QVariantList { qint16(2), qint16(shift), 31.0f, 21.0f }));
}

// Face 0 at MouseDown and 1 at MouseUp show that each event is raised before the face changes;
// Click seeing 0 shows the resting face is painted between MouseUp and Click.
void TestXpCmdButton::clickOrder()
{
    // The face seen by each handler tells the order of event and painting.
    QList<int> facesAtEvents;
    connect(m_button, &xpcmdbutton::MouseDown, this, [&] { facesAtEvents << m_button->paintedCell(); });
    connect(m_button, &xpcmdbutton::MouseUp, this, [&] { facesAtEvents << m_button->paintedCell(); });
    connect(m_button, &xpcmdbutton::Click, this, [&] { facesAtEvents << m_button->paintedCell(); });
    QTest::mouseClick(m_button, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    QCOMPARE(m_log, (QStringList { "MouseDown 1", "MouseUp 1", "Click" }));
    QCOMPARE(facesAtEvents, (QList<int> { 0, 1, 0 }));
    QCOMPARE(m_button->paintedCell(), 0);
}

void TestXpCmdButton::doubleClickRaisesOneClick_data()
{
    QTest::addColumn<bool>("onCaption");
    QTest::newRow("control") << false;
    QTest::newRow("caption") << true;
}

// Press, release, double-click and release give two MouseDown and MouseUp pairs but only one Click
// in total; the double-click event acts as a second press and shows face 1.
void TestXpCmdButton::doubleClickRaisesOneClick()
{
    QFETCH(bool, onCaption);
    m_button->setCaption(QStringLiteral("View Mails"));
    // The caption row sends the same events to the QLabel child, and the button must react as if
    // they came to it.
    QWidget *target = onCaption ? static_cast<QWidget *>(m_button->captionLabel()) : m_button;
    // Points inside each target; the label is small, so (2,2) stays within it.
    const QPoint p = onCaption ? QPoint(2, 2) : QPoint(5, 5);
    QSignalSpy clicks(m_button, &xpcmdbutton::Click);
    // What the window system delivers for a double-click.
    QTest::mousePress(target, Qt::LeftButton, Qt::NoModifier, p);
    QTest::mouseRelease(target, Qt::LeftButton, Qt::NoModifier, p);
    QTest::mouseDClick(target, Qt::LeftButton, Qt::NoModifier, p);
    QCOMPARE(m_button->paintedCell(), 1);
    QTest::mouseRelease(target, Qt::LeftButton, Qt::NoModifier, p);
    QCOMPARE(clicks.size(), 1);
    QCOMPARE(m_button->paintedCell(), 0);
    QCOMPARE(m_log.count(QStringLiteral("MouseDown 1")), 2);
    QCOMPARE(m_log.count(QStringLiteral("MouseUp 1")), 2);

    // The next single click clicks again.
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, p);
    QCOMPARE(clicks.size(), 2);
}

// Pressing the label shows face 1 and raises MouseDown with the label's own coordinates (3,4),
// unmapped; the log then holds the full press, release and Click. A hover move over the label
// shows face 3 and starts the hover timer, as a move on the button does.
void TestXpCmdButton::captionForwardsMouse()
{
    m_button->setCaption(QStringLiteral("GO"));
    QLabel *label = m_button->captionLabel();
    // The label sits at a positive offset inside the button, so its coordinates differ from the
    // button's and the forwarded values show which are used.
    QVERIFY(label->x() > 0 && label->y() > 0);
    QSignalSpy down(m_button, &xpcmdbutton::MouseDown);
    QSignalSpy move(m_button, &xpcmdbutton::MouseMove);

    QTest::mousePress(label, Qt::LeftButton, Qt::NoModifier, QPoint(3, 4));
    QCOMPARE(m_button->paintedCell(), 1);
    QCOMPARE(down.size(), 1);
    // The caption's own coordinates are passed on.
    QCOMPARE(down.at(0).at(2).toFloat(), 3.0f);
    QCOMPARE(down.at(0).at(3).toFloat(), 4.0f);
    QTest::mouseRelease(label, Qt::LeftButton, Qt::NoModifier, QPoint(3, 4));
    QCOMPARE(m_log, (QStringList { "MouseDown 1", "MouseUp 1", "Click" }));

    sendMouse(label, { Action::Move, Qt::NoButton, Qt::NoButton, { 2, 2 }, 3 });
    QCOMPARE(m_button->paintedCell(), 3);
    QCOMPARE(move.size(), 1);
    QVERIFY(m_button->hoverTimer()->isActive());
}

void TestXpCmdButton::hoverEndsOnTick_data()
{
    QTest::addColumn<QPoint>("pointer");
    QTest::addColumn<bool>("inside");
    // Pointer positions are in the 90×30 button's coordinates; rows on 90 and 30 show that the
    // hover check counts the right and bottom edges as inside, and rows one pixel beyond count as
    // outside.
    QTest::newRow("centre") << QPoint(45, 15) << true;
    QTest::newRow("top left corner") << QPoint(0, 0) << true;
    QTest::newRow("right edge") << QPoint(90, 15) << true;
    QTest::newRow("bottom edge") << QPoint(45, 30) << true;
    QTest::newRow("bottom right corner") << QPoint(90, 30) << true;
    QTest::newRow("left of it") << QPoint(-1, 15) << false;
    QTest::newRow("above") << QPoint(45, -1) << false;
    QTest::newRow("right of it") << QPoint(91, 15) << false;
    QTest::newRow("below") << QPoint(45, 31) << false;
}

// Hover starts with a move event; after that only the virtual cursor moves, so the end of hover
// has to come from a timer tick reading the cursor, not from any mouse event.
void TestXpCmdButton::hoverEndsOnTick()
{
    QFETCH(QPoint, pointer);
    QFETCH(bool, inside);
    QSignalSpy out(m_button, &xpcmdbutton::MouseOut);
    QSignalSpy ticks(m_button->hoverTimer(), &QTimer::timeout);

    // The cursor is set to match the move first, so the first tick does not end the hover early.
    m_cursor.moveTo(m_button->mapToGlobal(QPoint(45, 15)));
    sendMouse(m_button, { Action::Move, Qt::NoButton, Qt::NoButton, { 45, 15 }, 3 });
    QCOMPARE(faceOf(m_button->faceImage()), 3);
    QVERIFY(m_button->hoverTimer()->isActive());

    m_cursor.moveTo(m_button->mapToGlobal(pointer));
    // Waits for one tick after the cursor moves.
    QVERIFY(ticks.wait(5000));
    if (inside) {
        QCOMPARE(out.size(), 0);
        QCOMPARE(faceOf(m_button->faceImage()), 3);
        QVERIFY(m_button->hoverTimer()->isActive());
        // Leaving later ends the hover on the next tick.
        m_cursor.moveTo(m_button->mapToGlobal(QPoint(200, 200)));
        // Polls until a later tick raises MouseOut.
        QTRY_COMPARE_WITH_TIMEOUT(out.size(), 1, 5000);
    } else {
        QCOMPARE(out.size(), 1);
    }
    // Either way the face is back to 0, the timer is stopped and exactly one MouseOut was raised.
    QCOMPARE(faceOf(m_button->faceImage()), 0);
    QVERIFY(!m_button->hoverTimer()->isActive());
    QCOMPARE(m_log.count(QStringLiteral("MouseOut")), 1);
}

// Disabling while hovered shows face 2 and greys the caption; a disabled button raises no mouse
// events, yet its running hover timer still raises MouseOut when the cursor leaves, keeping face
// 2. Enabling again shows face 0 and a black active caption.
void TestXpCmdButton::disabledFaceAndGreyCaption()
{
    // A large bold font gives the caption many pixels for the colour scan below.
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(22);
    font.setBold(true);
    m_button->setFont(font);
    m_button->setCaption(QStringLiteral("Mail"));
    m_button->resize(120, 40);
    // Set up after the font and caption calls, so only the Enabled change is counted.
    QSignalSpy changed(m_button, &xpcmdbutton::propertyChanged);
    QSignalSpy out(m_button, &xpcmdbutton::MouseOut);

    m_cursor.moveTo(m_button->mapToGlobal(QPoint(5, 5)));
    sendMouse(m_button, { Action::Move, Qt::NoButton, Qt::NoButton, { 5, 5 }, 3 });
    QCOMPARE(m_button->paintedCell(), 3);

    m_button->setEnabled(false);
    QVERIFY(!m_button->Enabled());
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("Enabled"));
    QCOMPARE(faceOf(m_button->faceImage()), 2);
    QLabel *label = m_button->captionLabel();
    QCOMPARE(label->palette().color(QPalette::Disabled, QPalette::WindowText), QColor(161, 161, 146));
    // The caption is drawn in the grey, never in black.
    const QImage shown = m_button->grab().toImage();
    bool grey = false;
    bool black = false;
    // Needs at least one pixel of exactly the grey and none of exactly black anywhere in the
    // grabbed widget, face included.
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            const QColor c = shown.pixelColor(x, y);
            grey = grey || c == QColor(161, 161, 146);
            black = black || c == QColor(0, 0, 0);
        }
    }
    QVERIFY(grey);
    QVERIFY(!black);

    // A disabled control takes no mouse input, neither on itself nor on its caption.
    m_log.clear();
    QTest::mouseClick(m_button, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    // The empty list: no signal was logged at all.
    QCOMPARE(m_log, QStringList {});
    QCOMPARE(m_button->paintedCell(), 2);

    // The running timer still notices the pointer leaving.
    m_cursor.moveTo(m_button->mapToGlobal(QPoint(-50, 5)));
    // Polled with a generous timeout, because the tick only comes every 250 ms.
    QTRY_COMPARE_WITH_TIMEOUT(out.size(), 1, 5000);
    QCOMPARE(m_button->paintedCell(), 2);

    m_button->setEnabled(true);
    QCOMPARE(faceOf(m_button->faceImage()), 0);
    QCOMPARE(label->palette().color(QPalette::Active, QPalette::WindowText), QColor(0, 0, 0));
}

void TestXpCmdButton::stateSequence_data()
{
    QTest::addColumn<QStringList>("operations");
    QTest::addColumn<QList<int>>("faces");
    // Each operation is "State n" or "Enabled 0|1", and faces lists the face after each one. State
    // 1 and 2 show 4, 0 shows 0, and values such as 7 or -1 show 0; while disabled, face 2 shows
    // whatever the state, and enabling again shows the state's face.
    QTest::newRow("1, 2, 0") << QStringList { "State 1", "State 2", "State 0" } << QList<int> { 4, 4, 0 };
    QTest::newRow("other value from the start")
        << QStringList { "State 7", "State -1" } << QList<int> { 0, 0 };
    QTest::newRow("State 1 while disabled")
        << QStringList { "Enabled 0", "State 1", "Enabled 1" } << QList<int> { 2, 2, 4 };
    QTest::newRow("State 2 after 1 while disabled, then 0") << QStringList { "State 1", "Enabled 0",
        "State 2", "Enabled 1", "State 0" } << QList<int> { 4, 2, 2, 4, 0 };
}

void TestXpCmdButton::stateSequence()
{
    QFETCH(QStringList, operations);
    QFETCH(QList<int>, faces);
    QSignalSpy changed(m_button, &xpcmdbutton::propertyChanged);
    for (int i = 0; i < operations.size(); ++i) {
        // Splits, for example, "State -1" into the name and its value.
        const QStringList op = operations.at(i).split(QLatin1Char(' '));
        if (op.at(0) == QLatin1String("State")) {
            m_button->setState(op.at(1).toInt());
            // The getter returns any value that was set, even 7 or -1, although the face treats
            // them as 0.
            QCOMPARE(m_button->State(), op.at(1).toInt());
        } else {
            m_button->setEnabled(op.at(1) == QLatin1String("1"));
        }
        // Every operation raises propertyChanged named after it, even a State value whose face
        // does not change.
        QCOMPARE(changed.last().at(0).toString(), op.at(0));
        QCOMPARE(faceOf(m_button->faceImage()), faces.at(i));
    }
    // Exactly one propertyChanged per operation.
    QCOMPARE(changed.size(), operations.size());
}

void TestXpCmdButton::keysRaiseOnlyKeyEvents_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QStringList>("events");
    // KeyDown and KeyUp carry a key code and shift mask, KeyPress the typed character: A gives 65
    // on down and up but 97 as typed. Keys with no character, such as F1, raise no KeyPress. With
    // shift, QTest presses and releases the shift key around F1; the final shift KeyUp reports
    // mask 0 because shift is no longer held.
    QTest::newRow("space") << int(Qt::Key_Space) << Qt::KeyboardModifiers()
                           << QStringList { "KeyDown 32 0", "KeyPress 32", "KeyUp 32 0" };
    QTest::newRow("enter") << int(Qt::Key_Return) << Qt::KeyboardModifiers()
                           << QStringList { "KeyDown 13 0", "KeyPress 13", "KeyUp 13 0" };
    QTest::newRow("letter") << int(Qt::Key_A) << Qt::KeyboardModifiers()
                            << QStringList { "KeyDown 65 0", "KeyPress 97", "KeyUp 65 0" };
    QTest::newRow("shift F1") << int(Qt::Key_F1) << Qt::KeyboardModifiers(Qt::ShiftModifier)
                              << QStringList { "KeyDown 16 1", "KeyDown 112 1", "KeyUp 112 1", "KeyUp 16 0" };
    QTest::newRow("F1, no character")
        << int(Qt::Key_F1) << Qt::KeyboardModifiers() << QStringList { "KeyDown 112 0", "KeyUp 112 0" };
    QTest::newRow("escape") << int(Qt::Key_Escape) << Qt::KeyboardModifiers()
                            << QStringList { "KeyDown 27 0", "KeyPress 27", "KeyUp 27 0" };
}

// Even Space and Enter must not click or change the face: the log holds only key events and the
// painted cell stays the same.
void TestXpCmdButton::keysRaiseOnlyKeyEvents()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QStringList, events);
    const int face = m_button->paintedCell();
    QTest::keyClick(m_button, Qt::Key(key), modifiers);
    QCOMPARE(m_log, events);
    QCOMPARE(m_button->paintedCell(), face);
}

// Alt plus the ampersand-marked letter clicks the button whose caption holds it; two buttons share
// the host, so a key reaching the wrong one would show. The caption getter keeps the ampersand as
// it was set.
void TestXpCmdButton::accessKeyClicks()
{
    auto *other = makeButton();
    other->move(20, 100);
    other->setCaption(QStringLiteral("&View Mails"));
    m_button->setCaption(QStringLiteral("&GO"));
    QCOMPARE(m_button->Caption(), QStringLiteral("&GO"));
    // Shortcuts fire only in the active window, so the host is activated and the test waits for
    // it.
    m_host->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_host.get()));
    QSignalSpy clicks(m_button, &xpcmdbutton::Click);
    QSignalSpy otherClicks(other, &xpcmdbutton::Click);

    QTest::keyClick(m_host.get(), Qt::Key_G, Qt::AltModifier);
    QCOMPARE(clicks.size(), 1);
    QCOMPARE(otherClicks.size(), 0);
    // The access-key click leaves the resting face.
    QCOMPARE(m_button->paintedCell(), 0);

    QTest::keyClick(m_host.get(), Qt::Key_V, Qt::AltModifier);
    QCOMPARE(otherClicks.size(), 1);
    QCOMPARE(clicks.size(), 1);

    // A new caption moves the access key.
    m_button->setCaption(QStringLiteral("&Disconnect"));
    // The old letter no longer clicks.
    QTest::keyClick(m_host.get(), Qt::Key_G, Qt::AltModifier);
    QCOMPARE(clicks.size(), 1);
    QTest::keyClick(m_host.get(), Qt::Key_D, Qt::AltModifier);
    QCOMPARE(clicks.size(), 2);

    // A disabled button ignores its access key.
    m_button->setEnabled(false);
    QTest::keyClick(m_host.get(), Qt::Key_D, Qt::AltModifier);
    QCOMPARE(clicks.size(), 2);
}

void TestXpCmdButton::captionCentred_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QSize>("size");
    // Covers an even and an odd control size, and a caption wider than the control, where the
    // label overflows equally on both sides, so the gaps are equal and negative.
    QTest::newRow("short") << QStringLiteral("GO") << QSize(90, 30);
    QTest::newRow("odd size") << QStringLiteral("Stop") << QSize(123, 33);
    QTest::newRow("wider than the control")
        << QStringLiteral("A caption far too wide for it") << QSize(40, 30);
}

void TestXpCmdButton::captionCentred()
{
    QFETCH(QString, caption);
    QFETCH(QSize, size);
    QSignalSpy changed(m_button, &xpcmdbutton::propertyChanged);
    m_button->resize(size);
    m_button->setCaption(caption);
    QCOMPARE(m_button->Caption(), caption);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("Caption"));

    const QLabel *label = m_button->captionLabel();
    QCOMPARE(label->text(), caption);
    // The label is sized to its text rather than stretched over the control, so centring shows in
    // its position.
    QCOMPARE(label->size(), label->sizeHint());
    const int leftGap = label->x();
    const int rightGap = size.width() - label->x() - label->width();
    const int topGap = label->y();
    const int bottomGap = size.height() - label->y() - label->height();
    // Gaps may differ by one pixel when the leftover width or height is odd, as with 123 wide.
    QVERIFY2(qAbs(leftGap - rightGap) <= 1, qPrintable(QStringLiteral("%1 %2").arg(leftGap).arg(rightGap)));
    QVERIFY(qAbs(topGap - bottomGap) <= 1);
    // The label paints no background, so the face shows around the text, and the face image stays
    // the resting face.
    QVERIFY(!label->autoFillBackground());
    QCOMPARE(faceOf(m_button->faceImage()), 0);
}

// A font change raises one propertyChanged named Font, passes the font to the label, grows the
// label and recentres it in the 90×30 button.
void TestXpCmdButton::fontRecentres()
{
    m_button->setCaption(QStringLiteral("GO"));
    const QSize before = m_button->captionLabel()->size();
    QSignalSpy changed(m_button, &xpcmdbutton::propertyChanged);
    QFont big(QStringLiteral("Liberation Sans"));
    big.setPixelSize(20);
    big.setBold(true);
    m_button->setFont(big);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("Font"));
    QCOMPARE(m_button->Font(), big);
    QCOMPARE(m_button->captionLabel()->font(), big);
    const QLabel *label = m_button->captionLabel();
    QVERIFY(label->width() > before.width());
    QVERIFY(qAbs(label->x() - (90 - label->x() - label->width())) <= 1);
    QVERIFY(qAbs(label->y() - (30 - label->y() - label->height())) <= 1);
}

void TestXpCmdButton::nineSlice_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("cell");
    // Sizes include the 18×21 source size itself, sizes both larger and smaller than it, and 7×7,
    // which leaves a one-pixel centre; each size runs for all five cells.
    const QList<QSize> sizes { { 100, 40 }, { 18, 21 }, { 200, 25 }, { 30, 60 }, { 7, 7 } };
    for (const QSize &size : sizes) {
        for (int cell = 0; cell < 5; ++cell)
            QTest::addRow("%dx%d cell %d", size.width(), size.height(), cell) << size << cell;
    }
}

// Checks the nine-slice scaling of an 18×21 cell: 3-pixel corners copied unchanged, edges and
// centre stretched from source column 8 and rows 3 to 17.
void TestXpCmdButton::nineSlice()
{
    QFETCH(QSize, size);
    QFETCH(int, cell);
    m_button->resize(size);
    // Draws the given cell directly, whatever the state and input.
    m_button->PaintFace(qint16(cell));
    QCOMPARE(m_button->paintedCell(), cell);
    const QImage face = m_button->faceImage();
    const QImage src = m_button->pc.GraphicCell(cell);
    QCOMPARE(src.size(), QSize(18, 21));
    QCOMPARE(face.size(), size);
    const int W = size.width();
    const int H = size.height();

    // Corners at their own size.
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
            QCOMPARE(face.pixel(x, y), src.pixel(x, y));
            // The source corners start at x 15, which is 18-3, and y 18, which is 21-3.
            QCOMPARE(face.pixel(W - 3 + x, y), src.pixel(15 + x, y));
            QCOMPARE(face.pixel(x, H - 3 + y), src.pixel(x, 18 + y));
            QCOMPARE(face.pixel(W - 3 + x, H - 3 + y), src.pixel(15 + x, 18 + y));
        }
    }
    if (W < 6 || H < 6)
        return;

    // Top and bottom edges keep their rows, left and right edges their
    // columns; the first and last rows of the stretched parts come from the
    // first and last rows of their sources.
    for (int x = 3; x < W - 3; ++x) {
        for (int y = 0; y < 3; ++y) {
            QCOMPARE(face.pixel(x, y), src.pixel(8, y));
            QCOMPARE(face.pixel(x, H - 3 + y), src.pixel(8, 18 + y));
        }
    }
    // (Shrunk below the source's 15 rows, nearest sampling may skip them.)
    const bool grown = H - 6 >= 15;
    for (int x = 0; grown && x < 3; ++x) {
        QCOMPARE(face.pixel(x, 3), src.pixel(x, 3));
        // H-4 is the last row above the bottom corners and matches source row 17, which is 21-4.
        QCOMPARE(face.pixel(x, H - 4), src.pixel(x, 17));
        QCOMPARE(face.pixel(W - 3 + x, 3), src.pixel(15 + x, 3));
        QCOMPARE(face.pixel(W - 3 + x, H - 4), src.pixel(15 + x, 17));
    }
    // Every pixel of the centre comes from the source's centre, and each row
    // is stretched from one source row.
    QSet<QRgb> centre;
    // Source centre rows 3 to 17 at column 8.
    for (int y = 3; y < 18; ++y)
        centre.insert(src.pixel(8, y));
    for (int y = 3; y < H - 3; ++y) {
        // Each centre row must be uniform across x, and its middle pixel must be one of the source
        // centre colours.
        QVERIFY(centre.contains(face.pixel(W / 2, y)));
        for (int x = 3; x < W - 3; ++x)
            QCOMPARE(face.pixel(x, y), face.pixel(3, y));
    }
    if (grown) {
        QCOMPARE(face.pixel(W / 2, 3), src.pixel(8, 3));
        QCOMPARE(face.pixel(W / 2, H - 4), src.pixel(8, 17));
    }
    // At the source size the face must equal the cell pixel for pixel, once the formats match.
    if (size == QSize(18, 21))
        QCOMPARE(face, src.convertToFormat(face.format()));
}

// Hiding and showing the host repaints the resting face and drops hover; a new move repaints
// hover, the face image must equal the earlier one, and the grabbed widget must show the same
// pixels at the top edge, the left edge and near the bottom-right corner.
void TestXpCmdButton::exposureShowsPersistentFace()
{
    sendMouse(m_button, { Action::Move, Qt::NoButton, Qt::NoButton, { 10, 10 }, 3 });
    QCOMPARE(m_button->paintedCell(), 3);
    const QImage before = m_button->faceImage();
    m_host->hide();
    m_host->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_host.get()));
    // Showing again paints the resting face once more...
    QCOMPARE(m_button->paintedCell(), 0);
    // ...and the widget shows exactly the persistent image.
    sendMouse(m_button, { Action::Move, Qt::NoButton, Qt::NoButton, { 10, 10 }, 3 });
    // Forces the paint event now, so the grab shows the current face.
    m_button->repaint();
    QCOMPARE(m_button->paintedCell(), 3);
    QCOMPARE(m_button->faceImage(), before);
    // Converted so the grabbed pixels compare as plain RGB values.
    const QImage shown = m_button->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(shown.pixel(45, 1), before.pixel(45, 1));
    QCOMPARE(shown.pixel(1, 15), before.pixel(1, 15));
    QCOMPARE(shown.pixel(88, 28), before.pixel(88, 28));
}

// InitProperties takes the caption and font from its arguments and raises propertyChanged for
// Enabled, Caption and Font in that order; State stays 0 and raises nothing.
void TestXpCmdButton::initPropertiesOrder()
{
    QSignalSpy changed(m_button, &xpcmdbutton::propertyChanged);
    QFont containerFont(QStringLiteral("Liberation Sans"), 13, QFont::Bold);
    m_button->InitProperties(QStringLiteral("xpcmdbutton1"), containerFont);
    QStringList names;
    for (const auto &args : changed)
        names << args.at(0).toString();
    QCOMPARE(names, (QStringList { "Enabled", "Caption", "Font" }));
    QVERIFY(m_button->Enabled());
    QCOMPARE(m_button->Caption(), QStringLiteral("xpcmdbutton1"));
    QCOMPARE(m_button->Font(), containerFont);
    QCOMPARE(m_button->State(), 0);
    QCOMPARE(m_button->paintedCell(), 0);
}

// Right after InitProperties every property equals its default, so nothing is written; the caption
// and font defaults come from the name and font given.
void TestXpCmdButton::saveDefaultsNotStored()
{
    QFont containerFont(QStringLiteral("Liberation Sans"), 13, QFont::Bold);
    m_button->InitProperties(QStringLiteral("cmdGo"), containerFont);
    PropertyBag bag;
    m_button->WriteProperties(bag);
    QVERIFY(bag.isEmpty());
}

// Keys follow State, Enabled, Caption, Font whatever order the setters ran in.
void TestXpCmdButton::saveOrderAndValues()
{
    QFont containerFont(QStringLiteral("Liberation Sans"), 13, QFont::Bold);
    QFont otherFont(QStringLiteral("Liberation Mono"), 9);
    m_button->InitProperties(QStringLiteral("cmdGo"), containerFont);
    // Written in reverse order: the bag still follows the save order.
    m_button->setFont(otherFont);
    m_button->setCaption(QStringLiteral("&GO"));
    m_button->setEnabled(false);
    m_button->setState(1);
    PropertyBag bag;
    m_button->WriteProperties(bag);
    QCOMPARE(bag.keys(), (QStringList { "State", "Enabled", "Caption", "Font" }));
    QCOMPARE(bag.read(QStringLiteral("State")).toInt(), 1);
    QCOMPARE(bag.read(QStringLiteral("Enabled")).toBool(), false);
    QCOMPARE(bag.read(QStringLiteral("Caption")).toString(), QStringLiteral("&GO"));
    QCOMPARE(bag.read(QStringLiteral("Font")).value<QFont>(), otherFont);

    // Back to a default: that key is left out.
    m_button->setEnabled(true);
    m_button->setCaption(QStringLiteral("cmdGo"));
    PropertyBag again;
    m_button->WriteProperties(again);
    // State 1 and the other font still differ from their defaults; Enabled true and a caption
    // equal to the name given to InitProperties do not.
    QCOMPARE(again.keys(), (QStringList { "State", "Font" }));
}

// ReadProperties takes missing keys from the ambient name and font given to setAmbient, so an
// empty bag restores the defaults, and it sets each property in save order, raising
// propertyChanged for each.
void TestXpCmdButton::loadThroughProperties()
{
    QFont containerFont(QStringLiteral("Liberation Sans"), 13, QFont::Bold);
    QFont otherFont(QStringLiteral("Liberation Mono"), 9);

    // An empty bag loads the defaults.
    m_button->setAmbient(QStringLiteral("cmdStop"), containerFont);
    QSignalSpy changed(m_button, &xpcmdbutton::propertyChanged);
    m_button->ReadProperties(PropertyBag());
    QVERIFY(m_button->Enabled());
    QCOMPARE(m_button->Caption(), QStringLiteral("cmdStop"));
    QCOMPARE(m_button->Font(), containerFont);
    QCOMPARE(m_button->State(), 0);
    QStringList names;
    for (const auto &args : changed)
        names << args.at(0).toString();
    QCOMPARE(names, (QStringList { "State", "Enabled", "Caption", "Font" }));

    // Keys are written in reverse of the save order.
    PropertyBag bag;
    bag.write(QStringLiteral("Font"), otherFont);
    bag.write(QStringLiteral("Caption"), QStringLiteral("Stop"));
    bag.write(QStringLiteral("Enabled"), false);
    bag.write(QStringLiteral("State"), 1);
    m_button->ReadProperties(bag);
    QVERIFY(!m_button->Enabled());
    QCOMPARE(m_button->Caption(), QStringLiteral("Stop"));
    QCOMPARE(m_button->Font(), otherFont);
    QCOMPARE(m_button->State(), 1);
    // Disabled wins over State 1, so face 2 shows and the caption is greyed.
    QCOMPARE(m_button->paintedCell(), 2);
    QCOMPARE(m_button->captionLabel()->palette().color(QPalette::Disabled, QPalette::WindowText),
        QColor(161, 161, 146));

    // Saving again gives the same bag.
    PropertyBag saved;
    m_button->WriteProperties(saved);
    // The loaded values round-trip unchanged, in save order.
    QCOMPARE(saved.keys(), (QStringList { "State", "Enabled", "Caption", "Font" }));
    QCOMPARE(saved.read(QStringLiteral("Font")).value<QFont>(), otherFont);
}

void TestXpCmdButton::accessibleAsPushButton_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("accelerator");

    // The name is the caption without the access-key ampersand, with a doubled one read as a
    // single character; the accelerator is Alt plus the marked letter, or empty when there is
    // none. A trailing ampersand marks nothing and is dropped.
    QTest::newRow("access key first") << "&GO"
                                      << "GO"
                                      << "Alt+G";
    QTest::newRow("access key inside") << "View &Mails"
                                       << "View Mails"
                                       << "Alt+M";
    QTest::newRow("no access key") << "Close List"
                                   << "Close List"
                                   << "";
    QTest::newRow("doubled ampersand is a character") << "Fish && &Chips"
                                                      << "Fish & Chips"
                                                      << "Alt+C";
    QTest::newRow("ampersand at the end") << "Stop&"
                                          << "Stop"
                                          << "";
}

void TestXpCmdButton::accessibleAsPushButton()
{
    QFETCH(QString, caption);
    QFETCH(QString, name);
    QFETCH(QString, accelerator);
    m_button->setCaption(caption);

    // Queried after setCaption, so the interface reports the current caption.
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(m_button);
    QVERIFY(iface);
    QVERIFY(iface->isValid());
    QCOMPARE(iface->object(), m_button);
    QCOMPARE(iface->role(), QAccessible::Button);
    QCOMPARE(iface->text(QAccessible::Name), name);
    QCOMPARE(iface->text(QAccessible::Accelerator), accelerator);
    // The caption label is the name, not a child read a second time.
    QCOMPARE(iface->childCount(), 0);
    // The parent is the host's interface, so the button sits directly under its window in the
    // tree.
    QCOMPARE(iface->parent(), QAccessible::queryAccessibleInterface(m_host.get()));

    QAccessibleActionInterface *actions = iface->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    QCOMPARE(actions->keyBindingsForAction(QAccessibleActionInterface::pressAction()),
        accelerator.isEmpty() ? QStringList() : QStringList { accelerator });

    QSignalSpy clicks(m_button, &xpcmdbutton::Click);
    // The press action raises Click alone, with no mouse events.
    actions->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(clicks.size(), 1);
    QCOMPARE(m_log, QStringList { "Click" });

    // A name the window gives wins over the caption; the caption still
    // follows when the name is cleared.
    m_button->setAccessibleName(QStringLiteral("Check all accounts"));
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Check all accounts"));
    m_button->setAccessibleName(QString());
    m_button->setCaption(QStringLiteral("&Stop"));
    // With the accessible name cleared the caption applies again, and a caption set afterwards is
    // reflected.
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Stop"));
}

// The accessible state mirrors the button: focusable and enabled at first, default button while
// State is 1, focused after setFocus, and disabled either by its own flag or by a disabled window,
// in which case the press action does not click.
void TestXpCmdButton::accessibleStateFollowsTheButton()
{
    m_button->setCaption(QStringLiteral("&GO"));
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(m_button);
    QVERIFY(iface);
    QSignalSpy clicks(m_button, &xpcmdbutton::Click);

    QAccessible::State state = iface->state();
    QVERIFY(state.focusable);
    QVERIFY(!state.disabled);
    QVERIFY(!state.invisible);
    QVERIFY(!state.defaultButton);

    m_button->setState(1);
    QVERIFY(iface->state().defaultButton);
    m_button->setState(0);

    m_host->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_host.get()));
    m_button->setFocus();
    // Polled, because focus arrives through window activation.
    QTRY_VERIFY(iface->state().focused);

    // Disabled, the press action does nothing, as a mouse click would.
    m_button->setEnabled(false);
    state = iface->state();
    QVERIFY(state.disabled);
    // A disabled button is also not focusable.
    QVERIFY(!state.focusable);
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(clicks.size(), 0);

    // So while its window is disabled, though its own flag is on.
    m_button->setEnabled(true);
    m_host->setEnabled(false);
    // The getter reports the button's own flag, which stays on while its window is disabled.
    QVERIFY(m_button->Enabled());
    QVERIFY(iface->state().disabled);
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(clicks.size(), 0);

    m_host->setEnabled(true);
    QVERIFY(!iface->state().disabled);
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(clicks.size(), 1);
}

// Creates the application the widget tests need and runs the private slots in their declared
// order.
QTEST_MAIN(TestXpCmdButton)
#include "tst_xpcmdbutton.moc"
