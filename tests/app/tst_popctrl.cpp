/*
 * Tests PopCtrl, the per-account strip, while it shows a PopSession or a FakeSession put in its
 * place: its named child widgets with their places, fonts and colours, tab order, the tick and the
 * three job buttons, the colour and count display, propertyChanged signals, click events and the
 * delete-number box's selection. Sessions run against a MailboxServer POP server check that the
 * strip's job is read when the mailbox opens and that OpenMail returns the fetched mail. init
 * builds a fresh session and strip for each test, and cleanup frees the strip before its session.
 */
#include "fakesession.h"
#include "mailboxserver.h"
#include "popctrl.h"
#include "popsession.h"
#include "privatehome.h"
#include "twips.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

QString subjectOf(int i)
{
    return QStringLiteral("Note %1").arg(i);
}

QString fromOf(int i)
{
    return QStringLiteral("Sender %1 <s%1@example.org>").arg(i);
}

// Message i carries a From, a subject, a date on day i of January and one body line;
// openMailAfterFetch compares the decoded fields back to these helpers.
QByteArray messageOf(int i)
{
    return MailboxServer::message(fromOf(i), subjectOf(i),
        QStringLiteral("Mon, %1 Jan 2024 10:00:00 +0000").arg(i), { QStringLiteral("First line %1").arg(i) });
}

// Outputs start as placeholder texts, so a test can tell an output OpenMail left alone from one it
// set, even to empty.
struct Outputs
{
    QString Subject = QStringLiteral("s?");
    QString From = QStringLiteral("f?");
    QString sDate = QStringLiteral("d?");
    QString Body = QStringLiteral("b?");
};

} // namespace

class TestPopCtrl : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void freshStrip();
    void controls_data();
    void controls();
    void tabOrder();
    void enabledSelectsJob_data();
    void enabledSelectsJob();
    void tickBoxChangesOnlyTheTick();
    void color_data();
    void color();
    void settersNotifyAfterStoring_data();
    void settersNotifyAfterStoring();
    void totalMailsLeavesBadge();
    void openMailWithoutFetch_data();
    void openMailWithoutFetch();
    void openMailAfterFetch();
    void jobChangedDuringLoginCounts_data();
    void jobChangedDuringLoginCounts();
    void stopItRaisesDone();
    void statusLineThrottled();
    void clickEvents_data();
    void clickEvents();
    void delNoFocusSelectsThree_data();
    void delNoFocusSelectsThree();
    void secondSessionShownOnceStarted();
    void startersOwnJobKept_data();
    void startersOwnJobKept();

private:
    // Finds a named child of the strip; a wrong name stops a debug build at the assert instead of
    // crashing later on null.
    template <typename T> T *child(const char *name) const
    {
        T *widget = m_strip->findChild<T *>(QLatin1String(name));
        Q_ASSERT(widget);
        return widget;
    }
    // Checks one of the three job buttons; any other word, such as "none", leaves the buttons as
    // they are.
    void selectJob(const QString &job);

    std::unique_ptr<PopSession> m_session;
    std::unique_ptr<PopCtrl> m_strip;
};

void TestPopCtrl::init()
{
    // The strip shows its account's session, as in the window.
    m_session = std::make_unique<PopSession>();
    m_strip = std::make_unique<PopCtrl>();
    m_strip->showSession(m_session.get());
}

void TestPopCtrl::cleanup()
{
    // The strip is freed before the session it shows.
    m_strip.reset();
    m_session.reset();
}

void TestPopCtrl::selectJob(const QString &job)
{
    if (job == QLatin1String("get"))
        child<QRadioButton>("optGet")->setChecked(true);
    else if (job == QLatin1String("del"))
        child<QRadioButton>("optDel")->setChecked(true);
    else if (job == QLatin1String("delAll"))
        child<QRadioButton>("optDelAll")->setChecked(true);
}

void TestPopCtrl::freshStrip()
{
    QVERIFY(m_strip->SessionClosed());
    QCOMPARE(m_strip->Enabled(), qint16(0));
    QVERIFY(!m_strip->optGet() && !m_strip->optDel() && !m_strip->optDelAll());
    // The default 0x0000FF is red, because the low byte holds red, as color_data shows.
    QCOMPARE(m_strip->Color(), quint32(0x0000FF));
    QCOMPARE(m_strip->AccountName(), QString());
    QCOMPARE(m_strip->lblMailNo(), QString());
    QCOMPARE(m_strip->lblInfo(), QString());
    QCOMPARE(m_strip->TotalMails(), qint16(0));
    // The strip's size is given in twips and turned into pixels by twipsRect.
    QCOMPARE(m_strip->size(), twipsRect(0, 0, 7403, 517).size());
    QVERIFY(m_strip->isEnabled());
}

void TestPopCtrl::controls_data()
{
    // Each row gives a child's geometry in twips, button text, font family, point size, and a
    // palette role with its colour; an empty family skips the font checks and a role of -1 the
    // colour check.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("family");
    QTest::addColumn<double>("points");
    QTest::addColumn<int>("role");
    QTest::addColumn<QColor>("colour");

    const int text = QPalette::WindowText;
    QTest::newRow("Checked") << "Checked" << twipsRect(0, 66, 176, 407) << ""
                             << "Tahoma" << 17.86 << text << QColor(192, 0, 0);
    QTest::newRow("Frame1") << "Frame1" << twipsRect(264, -88, 2739, 583) << ""
                            << "" << 0.0 << -1 << QColor();
    QTest::newRow("mCircle") << "mCircle" << twipsRect(44, 121, 418, 418) << ""
                             << "" << 0.0 << -1 << QColor();
    QTest::newRow("lblMailNo") << "lblMailNo" << twipsRect(132, 198, 253, 231) << ""
                               << "Arial" << 12.1 << -1 << QColor();
    QTest::newRow("lblAccountName") << "lblAccountName" << twipsRect(506, 132, 2123, 264) << ""
                                    << "Arial" << 12.1 << text << QColor(128, 0, 0);
    QTest::newRow("lblInfo") << "lblInfo" << twipsRect(506, 396, 2178, 132) << ""
                             << "Small Fonts" << 5.76 << -1 << QColor();
    QTest::newRow("optGet") << "optGet" << twipsRect(3036, 176, 1397, 176) << "Get Headers"
                            << "MS Sans Serif" << 7.49 << text << QColor(64, 0, 0);
    QTest::newRow("optDel") << "optDel" << twipsRect(4367, 176, 1397, 176) << "Del this mail:"
                            << "MS Sans Serif" << 7.49 << text << QColor(64, 0, 0);
    // The delete-number box's colour is checked in the Base role, its fill, while the other
    // coloured rows check WindowText.
    QTest::newRow("txtDelNo") << "txtDelNo" << twipsRect(5753, 132, 374, 264) << ""
                              << "Small Fonts" << 5.76 << int(QPalette::Base) << QColor(0, 192, 192);
    QTest::newRow("optDelAll") << "optDelAll" << twipsRect(6292, 176, 1067, 176) << "DEL ALL"
                               << "MS Sans Serif" << 7.49 << text << QColor(64, 0, 0);
}

void TestPopCtrl::controls()
{
    QFETCH(QString, name);
    QFETCH(QRect, place);
    QFETCH(QString, text);
    QFETCH(QString, family);
    QFETCH(double, points);
    QFETCH(int, role);
    QFETCH(QColor, colour);

    QWidget *widget = m_strip->findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), place);
    // Text is compared only for buttons; labels, the frame and the box are skipped here.
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        QCOMPARE(button->text(), text);
    if (!family.isEmpty()) {
        // Every widget with a font row is expected to be bold.
        QCOMPARE(widget->font().families().value(0), family);
        QVERIFY(widget->font().bold());
        QCOMPARE(widget->font().pointSizeF(), points);
    }
    if (role >= 0)
        QCOMPARE(widget->palette().color(QPalette::ColorRole(role)), colour);
}

void TestPopCtrl::tabOrder()
{
    // Walks the focus chain once round from the tick box and keeps only widgets taking tab focus,
    // so labels and the frame drop out.
    QStringList order;
    QWidget *widget = child<QWidget>("Checked");
    do {
        if (widget->focusPolicy() & Qt::TabFocus)
            order << widget->objectName();
        widget = widget->nextInFocusChain();
    } while (widget != child<QWidget>("Checked"));
    QCOMPARE(order, QStringList({ "Checked", "optGet", "optDel", "txtDelNo", "optDelAll" }));
}

void TestPopCtrl::enabledSelectsJob_data()
{
    // Any Enabled value other than 0 and 2 is stored as 1, as with 3 and -1; a tick (1) or grey
    // (2) chooses Get Headers in place of any job, while 0 clears Get Headers but keeps a delete
    // job.
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("tick");
    QTest::addColumn<int>("enabled");
    QTest::addColumn<int>("checkState");
    QTest::addColumn<QString>("after");

    QTest::newRow("1 with none") << "none" << 1 << 1 << int(Qt::Checked) << "get";
    QTest::newRow("1 with DEL ALL") << "delAll" << 1 << 1 << int(Qt::Checked) << "get";
    QTest::newRow("1 with Del this mail") << "del" << 1 << 1 << int(Qt::Checked) << "get";
    QTest::newRow("0 with Del this mail") << "del" << 0 << 0 << int(Qt::Unchecked) << "del";
    QTest::newRow("0 with DEL ALL") << "delAll" << 0 << 0 << int(Qt::Unchecked) << "delAll";
    QTest::newRow("0 with Get Headers") << "get" << 0 << 0 << int(Qt::Unchecked) << "none";
    QTest::newRow("2 greyed") << "delAll" << 2 << 2 << int(Qt::PartiallyChecked) << "get";
    QTest::newRow("3 counts as a tick") << "del" << 3 << 1 << int(Qt::Checked) << "get";
    QTest::newRow("-1 counts as a tick") << "none" << -1 << 1 << int(Qt::Checked) << "get";
}

void TestPopCtrl::enabledSelectsJob()
{
    QFETCH(QString, before);
    QFETCH(int, tick);
    QFETCH(int, enabled);
    QFETCH(int, checkState);
    QFETCH(QString, after);

    selectJob(before);
    QSignalSpy changed(m_strip.get(), &PopCtrl::propertyChanged);
    // Set through the setter, not by a click, so exactly one propertyChanged naming Enabled is
    // expected.
    m_strip->setEnabled(qint16(tick));

    QCOMPARE(m_strip->Enabled(), qint16(enabled));
    QCOMPARE(m_strip->Checked(), enabled);
    QCOMPARE(int(child<QCheckBox>("Checked")->checkState()), checkState);
    QCOMPARE(m_strip->optGet(), after == QLatin1String("get"));
    QCOMPARE(m_strip->optDel(), after == QLatin1String("del"));
    QCOMPARE(m_strip->optDelAll(), after == QLatin1String("delAll"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("Enabled"));

    // The group stays exclusive after a clearing.
    child<QRadioButton>("optDel")->setChecked(true);
    // Checking DEL ALL after Del this mail must uncheck Del this mail.
    child<QRadioButton>("optDelAll")->setChecked(true);
    QVERIFY(!m_strip->optDel());
}

void TestPopCtrl::tickBoxChangesOnlyTheTick()
{
    // A click changes only Enabled and emits no propertyChanged; the job is left alone, so DEL ALL
    // stays chosen through both clicks.
    auto *box = child<QCheckBox>("Checked");
    selectJob(QStringLiteral("delAll"));
    QSignalSpy changed(m_strip.get(), &PopCtrl::propertyChanged);

    QTest::mouseClick(box, Qt::LeftButton);
    QCOMPARE(m_strip->Enabled(), qint16(1));
    QVERIFY(m_strip->optDelAll());
    QVERIFY(!m_strip->optGet());

    QTest::mouseClick(box, Qt::LeftButton);
    QCOMPARE(m_strip->Enabled(), qint16(0));
    QVERIFY(m_strip->optDelAll());
    QCOMPARE(changed.count(), 0);

    // A greyed tick clicked by the user is cleared, never cycled on to ticked.
    m_strip->setEnabled(2);
    QTest::mouseClick(box, Qt::LeftButton);
    QCOMPARE(m_strip->Enabled(), qint16(0));
    // setEnabled(2) chose Get Headers, and the click down to 0 leaves it chosen.
    QVERIFY(m_strip->optGet());
}

void TestPopCtrl::color_data()
{
    // Values keep red in the low byte and blue in the high one: 0x4080C0 has red 0xC0, green 0x80
    // and blue 0x40.
    QTest::addColumn<quint32>("value");
    QTest::addColumn<QColor>("rgb");

    QTest::newRow("red") << quint32(0x0000FF) << QColor(255, 0, 0);
    QTest::newRow("green") << quint32(0x00FF00) << QColor(0, 255, 0);
    QTest::newRow("blue") << quint32(0xFF0000) << QColor(0, 0, 255);
    QTest::newRow("mixed") << quint32(0x4080C0) << QColor(0xC0, 0x80, 0x40);
    QTest::newRow("black") << quint32(0) << QColor(0, 0, 0);
}

void TestPopCtrl::color()
{
    QFETCH(quint32, value);
    QFETCH(QColor, rgb);

    QSignalSpy changed(m_strip.get(), &PopCtrl::propertyChanged);
    // The setter emits one propertyChanged naming Color.
    m_strip->setColor(value);
    QCOMPARE(m_strip->Color(), value);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("Color"));

    auto *circle = child<QWidget>("mCircle");
    // The circle is grabbed into an image so the painted fill itself is checked, at its centre.
    const QImage circleImage = circle->grab().toImage();
    QCOMPARE(circleImage.pixelColor(circleImage.rect().center()), rgb);
    // Outside the circle, in the corner of its box, the fill must not show.
    QVERIFY(circleImage.pixelColor(0, 0) != rgb);

    auto *badge = child<QLabel>("lblMailNo");
    // The count badge fills its background with the same colour and draws its number in the
    // palette's HighlightedText colour.
    QVERIFY(badge->autoFillBackground());
    QCOMPARE(badge->palette().color(badge->backgroundRole()), rgb);
    QCOMPARE(
        badge->palette().color(badge->foregroundRole()), badge->palette().color(QPalette::HighlightedText));
    const QImage badgeImage = badge->grab().toImage();
    // Pixel (1,1) shows the badge fill is painted, not only set in the palette.
    QCOMPARE(badgeImage.pixelColor(1, 1), rgb);
}

void TestPopCtrl::settersNotifyAfterStoring_data()
{
    QTest::addColumn<QString>("property");
    // Both setters here must store their value before they notify.
    for (const char *name :
        { "AccountName", "TotalMails" })
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestPopCtrl::settersNotifyAfterStoring()
{
    QFETCH(QString, property);

    PopCtrl *strip = m_strip.get();
    auto read = [strip, &property]() -> QVariant {
        if (property == QLatin1String("AccountName"))
            return strip->AccountName();
        return strip->TotalMails();
    };
    QStringList names;
    QVariantList seen;
    // The handler reads the property back while the signal is being handled, so a setter that
    // notified before storing would record the old value.
    connect(strip, &PopCtrl::propertyChanged, this, [&](const QString &name) {
        names << name;
        seen << read();
    });

    QVariant expected;
    if (property == QLatin1String("AccountName")) {
        strip->setAccountName(QStringLiteral("Home mail"));
        expected = QStringLiteral("Home mail");
    } else {
        // A negative total is stored as given.
        strip->setTotalMails(-7);
        expected = qint16(-7);
    }

    QCOMPARE(names, QStringList { property });
    QCOMPARE(seen.value(0), expected);
    QCOMPARE(read(), expected);
}

void TestPopCtrl::totalMailsLeavesBadge()
{
    m_strip->setLblMailNo(QStringLiteral("5"));
    // The setter writes through to the shown session's TotalMails and leaves the badge text as it
    // was.
    m_strip->setTotalMails(9);
    QCOMPARE(m_strip->TotalMails(), qint16(9));
    QCOMPARE(m_strip->session()->TotalMails, qint16(9));
    QCOMPARE(m_strip->lblMailNo(), QStringLiteral("5"));
    QCOMPARE(child<QLabel>("lblMailNo")->text(), QStringLiteral("5"));
}

void TestPopCtrl::openMailWithoutFetch_data()
{
    QTest::addColumn<int>("number");
    // Numbers at and around the ends of the range, with no mail fetched.
    QTest::newRow("0") << 0;
    QTest::newRow("1") << 1;
    QTest::newRow("-1") << -1;
    QTest::newRow("32767") << 32767;
}

void TestPopCtrl::openMailWithoutFetch()
{
    QFETCH(int, number);
    Outputs out;
    // With nothing fetched, OpenMail leaves every output as it came in, number 0 included.
    m_strip->OpenMail(qint16(number), out.Subject, out.From, out.sDate, out.Body);
    QCOMPARE(out.Subject, QStringLiteral("s?"));
    QCOMPARE(out.From, QStringLiteral("f?"));
    QCOMPARE(out.sDate, QStringLiteral("d?"));
    QCOMPARE(out.Body, QStringLiteral("b?"));
}

void TestPopCtrl::openMailAfterFetch()
{
    MailboxServer server;
    QVERIFY(server.listen());
    server.setMailbox(QStringLiteral("ann"), { messageOf(1), messageOf(2), messageOf(3) });
    SessionConfig config;
    config.ServerName = server.address();
    config.UserName = QStringLiteral("ann");
    config.Password = QStringLiteral("secret");
    // Two preview lines per message, which shows as TOP n 2 in the log.
    config.Lines2Preview = 2;
    config.ServerTimeout = 20;
    // Ticked, so the strip's job is Get Headers and nothing is deleted.
    m_strip->setEnabled(1);

    QSignalSpy done(m_strip.get(), &PopCtrl::Done);
    // The session is started directly; the strip follows it because init made it show this
    // session.
    QVERIFY(m_session->start(config));
    QVERIFY(QTest::qWaitFor([&] { return done.count() > 0; }, 20000));
    QCOMPARE(done.count(), 1);
    QVERIFY(m_strip->SessionClosed());
    QCOMPARE(m_strip->lblInfo(), QString());
    QCOMPARE(m_strip->TotalMails(), qint16(3));
    QCOMPARE(m_strip->lblMailNo(), QStringLiteral("3"));
    QCOMPARE(server.log(),
        QStringList({ "?: CAPA", "?: USER ann", "ann: PASS secret", "ann: CAPA", "ann: STAT", "ann: UIDL",
            "ann: TOP 1 2", "ann: TOP 2 2", "ann: TOP 3 2", "ann: QUIT" }));

    Outputs third;
    // Message 3, the last one fetched, is opened first; message 1 after it.
    m_strip->OpenMail(3, third.Subject, third.From, third.sDate, third.Body);
    // The texts a person reads: decoded, the date in one form (UTC here).
    QCOMPARE(third.Subject, subjectOf(3));
    QCOMPARE(third.From, fromOf(3));
    QCOMPARE(third.sDate, QStringLiteral("Wed 3 Jan 2024 10:00"));
    // The body is the raw TOP reply for message 3, from the +OK line to the closing dot line.
    QCOMPARE(third.Body, QString::fromLatin1("+OK\r\n" + messageOf(3) + ".\r\n"));

    Outputs first;
    m_strip->OpenMail(1, first.Subject, first.From, first.sDate, first.Body);
    QCOMPARE(first.Subject, subjectOf(1));

    // 4 is past the three fetched messages and -1 is negative; both leave the outputs untouched.
    for (qint16 number : { qint16(4), qint16(-1) }) {
        Outputs out;
        m_strip->OpenMail(number, out.Subject, out.From, out.sDate, out.Body);
        QCOMPARE(out.Subject, QStringLiteral("s?"));
        QCOMPARE(out.From, QStringLiteral("f?"));
        QCOMPARE(out.sDate, QStringLiteral("d?"));
        QCOMPARE(out.Body, QStringLiteral("b?"));
    }

    Outputs zero;
    // After a fetch, number 0 sets every output to empty, unlike before any fetch.
    m_strip->OpenMail(0, zero.Subject, zero.From, zero.sDate, zero.Body);
    QCOMPARE(zero.Subject, QString());
    QCOMPARE(zero.From, QString());
    QCOMPARE(zero.sDate, QString());
    QCOMPARE(zero.Body, QString());
}

void TestPopCtrl::jobChangedDuringLoginCounts_data()
{
    // With the box set to 2, DEL ALL deletes both messages and Del this mail only message 2.
    QTest::addColumn<QString>("job");
    QTest::addColumn<QStringList>("afterStat");

    QTest::newRow("DEL ALL") << "delAll" << QStringList { "ann: DELE 1", "ann: DELE 2", "ann: QUIT" };
    QTest::newRow("Del this mail") << "del" << QStringList { "ann: DELE 2", "ann: QUIT" };
}

// The job is read once the mailbox opens: a choice made while the login is
// under way is the one the session does.
void TestPopCtrl::jobChangedDuringLoginCounts()
{
    QFETCH(QString, job);
    QFETCH(QStringList, afterStat);

    MailboxServer server;
    QVERIFY(server.listen());
    server.setMailbox(QStringLiteral("ann"), { messageOf(1), messageOf(2) });
    SessionConfig config;
    config.ServerName = server.address();
    config.UserName = QStringLiteral("ann");
    config.Password = QStringLiteral("secret");
    config.ServerTimeout = 20;
    m_strip->setEnabled(1);
    // While the session logs in, on the status "Logging in....", the test types 2 and picks the
    // job, after the session has already started.
    connect(m_strip->session(), &MailSession::statusChanged, this, [&](const QString &text) {
        if (text != QLatin1String("Logging in...."))
            return;
        child<QLineEdit>("txtDelNo")->setText(QStringLiteral("2"));
        child<QRadioButton>(job == QLatin1String("del") ? "optDel" : "optDelAll")->setChecked(true);
    });

    QSignalSpy done(m_strip.get(), &PopCtrl::Done);
    // Whoever starts it, the session does the strip's job.
    QVERIFY(m_session->start(config));
    QVERIFY(QTest::qWaitFor([&] { return done.count() > 0; }, 20000));
    QCOMPARE(done.count(), 1);
    // Nothing is fetched: after STAT come only the deletes of the job picked during login.
    QCOMPARE(server.log(),
        QStringList({ "?: CAPA", "?: USER ann", "ann: PASS secret", "ann: CAPA", "ann: STAT" }) + afterStat);
}

void TestPopCtrl::stopItRaisesDone()
{
    // StopIt emits Done on every call, even with no session running, and clears the status line.
    QSignalSpy done(m_strip.get(), &PopCtrl::Done);
    m_strip->setLblInfo(QStringLiteral("Logging in.."));
    m_strip->StopIt();
    QCOMPARE(done.count(), 1);
    QVERIFY(m_strip->SessionClosed());
    QCOMPARE(m_strip->lblInfo(), QString());
    m_strip->StopIt();
    QCOMPARE(done.count(), 2);
}

void TestPopCtrl::statusLineThrottled()
{
    auto *label = child<QLabel>("lblInfo");
    QString text = QStringLiteral("Getting messages..");
    m_strip->setLblInfo(text);
    text += u'.';
    m_strip->setLblInfo(text);
    QCOMPARE(m_strip->lblInfo(), text);
    // After two sets the label already shows some text; the burst below must not change it.
    const QString shown = label->text();
    QVERIFY(!shown.isEmpty());

    // A progress burst, one dot per message: the text is there at once,
    // the label is left alone until the event loop runs.
    for (int i = 0; i < 5000; ++i) {
        text += u'.';
        m_strip->setLblInfo(text);
        QCOMPARE(m_strip->lblInfo(), text);
        QCOMPARE(label->text(), shown);
    }

    // Then it catches up, with no more than it can show.
    QTRY_VERIFY(label->text() != shown);
    QVERIFY(label->text().endsWith(u'.'));
    // The label is kept under 1000 characters although the property holds over 5000.
    QVERIFY2(label->text().size() < 1000, qPrintable(QString::number(label->text().size())));
    QCOMPARE(m_strip->lblInfo(), text);

    // The last text of a burst always reaches the label.
    m_strip->setLblInfo(QStringLiteral("Logged in. Checking Inbox.."));
    m_strip->setLblInfo(QString());
    QCOMPARE(m_strip->lblInfo(), QString());
    QTRY_COMPARE(label->text(), QString());
}

void TestPopCtrl::clickEvents_data()
{
    // Labels raise Click on a click and DblClick as well on a double; the frame's free area and
    // the circle raise only DblClick; the tick, job buttons and box raise neither; nothing raises
    // Done.
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("gesture");
    QTest::addColumn<int>("clicks");
    QTest::addColumn<int>("doubleClicks");

    for (const char *label : { "lblAccountName", "lblMailNo", "lblInfo" }) {
        QTest::addRow("%s click", label) << label << "click" << 1 << 0;
        QTest::addRow("%s double", label) << label << "double" << 1 << 1;
    }
    QTest::newRow("lblInfo double with second press") << "lblInfo"
                                                      << "doublePress" << 1 << 1;
    // A press released outside the label is not a click.
    QTest::newRow("lblInfo press, release outside") << "lblInfo"
                                                    << "dragOut" << 0 << 0;
    // Right-button clicks and doubles raise nothing.
    QTest::newRow("lblAccountName right click") << "lblAccountName"
                                                << "right" << 0 << 0;
    QTest::newRow("frame area click") << "frame area"
                                      << "click" << 0 << 0;
    QTest::newRow("frame area double") << "frame area"
                                       << "double" << 0 << 1;
    QTest::newRow("circle click") << "mCircle"
                                  << "click" << 0 << 0;
    QTest::newRow("circle double") << "mCircle"
                                   << "double" << 0 << 1;
    for (const char *control : { "Checked", "optGet", "optDel", "txtDelNo", "optDelAll" }) {
        QTest::addRow("%s click", control) << control << "click" << 0 << 0;
        QTest::addRow("%s double", control) << control << "double" << 0 << 0;
    }
}

void TestPopCtrl::clickEvents()
{
    QFETCH(QString, target);
    QFETCH(QString, gesture);
    QFETCH(int, clicks);
    QFETCH(int, doubleClicks);

    auto *frame = child<QFrame>("Frame1");
    QWidget *widget = nullptr;
    QPoint pos;
    if (target == QLatin1String("frame area")) {
        widget = frame;
        // Between the circle and the labels, above both.
        pos = QPoint(twipsToPixels(484), twipsToPixels(60));
        // The point must hit the frame itself, not one of its children.
        QCOMPARE(frame->childAt(pos), nullptr);
    } else if (target == QLatin1String("mCircle")) {
        widget = child<QWidget>("mCircle");
        // Low in the circle, below the count label over its middle.
        pos = QPoint(widget->width() / 2, widget->height() - 4);
        QVERIFY(!child<QWidget>("lblMailNo")->geometry().contains(widget->mapTo(frame, pos)));
    } else {
        widget = m_strip->findChild<QWidget *>(target);
        QVERIFY(widget);
        pos = widget->rect().center();
    }

    QSignalSpy click(m_strip.get(), &PopCtrl::Click);
    QSignalSpy doubleClick(m_strip.get(), &PopCtrl::DblClick);
    QSignalSpy done(m_strip.get(), &PopCtrl::Done);

    // Qt hands a widget a double click as press, release, double click,
    // release; some platforms send a second press before the double click.
    if (gesture == QLatin1String("click")) {
        QTest::mouseClick(widget, Qt::LeftButton, {}, pos);
    } else if (gesture == QLatin1String("right")) {
        QTest::mouseClick(widget, Qt::RightButton, {}, pos);
        // A right double click and its release follow the right click, and must raise nothing
        // either.
        QTest::mouseDClick(widget, Qt::RightButton, {}, pos);
        QTest::mouseRelease(widget, Qt::RightButton, {}, pos);
    } else if (gesture == QLatin1String("dragOut")) {
        QTest::mousePress(widget, Qt::LeftButton, {}, pos);
        // Released at a point outside the widget.
        QTest::mouseRelease(widget, Qt::LeftButton, {}, QPoint(-5, -5));
    } else {
        QTest::mouseClick(widget, Qt::LeftButton, {}, pos);
        if (gesture == QLatin1String("doublePress"))
            QTest::mousePress(widget, Qt::LeftButton, {}, pos);
        QTest::mouseDClick(widget, Qt::LeftButton, {}, pos);
        QTest::mouseRelease(widget, Qt::LeftButton, {}, pos);
    }

    QCOMPARE(click.count(), clicks);
    QCOMPARE(doubleClick.count(), doubleClicks);
    QCOMPARE(done.count(), 0);
}

void TestPopCtrl::delNoFocusSelectsThree_data()
{
    // Focusing the delete-number box selects its first three characters, or all of a shorter
    // number, however focus arrives: a click on Del this mail, Tab from it, or setFocus from code.
    QTest::addColumn<QString>("way");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("selected");

    QTest::newRow("click Del this mail") << "click"
                                         << "12345"
                                         << "123";
    QTest::newRow("click, short number") << "click"
                                         << "7"
                                         << "7";
    QTest::newRow("tab from Del this mail") << "tab"
                                            << "98765"
                                            << "987";
    QTest::newRow("set by program") << "program"
                                    << "4567"
                                    << "456";
}

void TestPopCtrl::delNoFocusSelectsThree()
{
    QFETCH(QString, way);
    QFETCH(QString, text);
    QFETCH(QString, selected);

    // Focus only moves in a shown, active window.
    m_strip->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_strip.get()));
    m_strip->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_strip.get()));

    auto *box = child<QLineEdit>("txtDelNo");
    auto *optDel = child<QRadioButton>("optDel");
    box->setText(text);
    // The cursor is put at the end, so a selection from 0 can come only from the box gaining
    // focus.
    box->setCursorPosition(box->text().size());
    // Focus starts on the tick box so the box gains it afresh in every row.
    child<QCheckBox>("Checked")->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), child<QWidget>("Checked"));

    if (way == QLatin1String("click")) {
        // A click on Del this mail checks it and moves focus on to the box.
        QTest::mouseClick(optDel, Qt::LeftButton);
        QVERIFY(optDel->isChecked());
    } else if (way == QLatin1String("tab")) {
        optDel->setChecked(true);
        optDel->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), optDel);
        QTest::keyClick(optDel, Qt::Key_Tab);
    } else {
        box->setFocus(Qt::OtherFocusReason);
    }

    QTRY_COMPARE(QApplication::focusWidget(), box);
    QCOMPARE(box->selectionStart(), 0);
    QCOMPARE(box->selectedText(), selected);
    QCOMPARE(box->text(), text);
}

void TestPopCtrl::startersOwnJobKept_data()
{
    // Without ownJob the session does the strip's Get Headers; with it the session keeps MarkRead
    // from its config.
    QTest::addColumn<bool>("ownJob");
    QTest::addColumn<int>("job");
    QTest::newRow("the strip's") << false << int(MailJob::GetHeaders);
    QTest::newRow("its starter's own") << true << int(MailJob::MarkRead);
}

// An action on a notification brings its own job; the strip's choice is for
// every other session.
void TestPopCtrl::startersOwnJobKept()
{
    QFETCH(bool, ownJob);
    QFETCH(int, job);
    FakeSession other;
    other.endLater = false;
    // The strip is made to show the FakeSession, so that session's start reads the strip's job.
    m_strip->showSession(&other);
    selectJob(QStringLiteral("get"));
    SessionConfig config;
    config.protocol = Protocol::Imap;
    config.job = MailJob::MarkRead;
    config.ownJob = ownJob;
    QVERIFY(other.start(config));
    QCOMPARE(int(other.jobAtBegin), job);
    // The strip goes before the session it shows.
    m_strip.reset();
}

void TestPopCtrl::secondSessionShownOnceStarted()
{
    // The account's session changed: the strip follows the new one only.
    FakeSession other_;
    other_.endLater = false;
    other_.countAtEnd = 7;
    FakeSession *other = &other_;
    MailSession *first = m_strip->session();
    m_strip->showSession(other);
    QCOMPARE(m_strip->session(), other);
    // A count from the old session no longer reaches the badge.
    emit first->countChanged(5);
    QCOMPARE(m_strip->lblMailNo(), QString());

    m_strip->setEnabled(1);
    QSignalSpy done(m_strip.get(), &PopCtrl::Done);
    // Two headers but TotalMails 1 and an end count of 7: the strip takes its total from
    // TotalMails and the badge from the count at the end.
    other->Messages = { MailHeader(), MailHeader() };
    other->TotalMails = 1;
    SessionConfig config;
    config.protocol = Protocol::Imap;
    config.ServerName = QStringLiteral("imap.example.org");
    QVERIFY(other->start(config));
    QCOMPARE(other->starts, 1);
    // With endLater false the session ends inside start, so Done is already counted when start
    // returns.
    QCOMPARE(done.count(), 1);
    QCOMPARE(m_strip->session(), other);
    QCOMPARE(m_strip->TotalMails(), qint16(1));
    QVERIFY(m_strip->record(1));
    QCOMPARE(m_strip->lblMailNo(), QStringLiteral("7"));

    // Unticking ends its push; a tick does not.
    QCOMPARE(other->pushStops, 0);
    m_strip->setEnabled(2);
    QCOMPARE(other->pushStops, 0);
    m_strip->setEnabled(0);
    QCOMPARE(other->pushStops, 1);
}

QTEST_MAIN(TestPopCtrl)
#include "tst_popctrl.moc"
