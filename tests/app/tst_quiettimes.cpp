/*
 * Tests QuietTimes on a clock the test owns: every QuietTimes is built with a lambda that returns
 * m_clock, so a test sets the time, sets hours or asks for a pause, then moves m_clock and calls
 * reconsider() before checking again. Rows give times as "yyyy-MM-dd HH:mm" text read by at(), and
 * an empty "until" stands for not quiet, compared against a null QDateTime. QSignalSpy objects
 * count quietChanged and heldMailDue to show that held mail is handed over once, at the end of
 * quiet. The last test reads the hours from the settings of the private home through readHours().
 */
#include "privatehome.h"
#include "quiettimes.h"
#include "settingsstore.h"

#include <QSignalSpy>
#include <QTest>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

using namespace std::chrono_literals;

namespace {
// Reads local time in the rows' own format; callers pass only non-empty text, since anything else
// would give an invalid QDateTime.
QDateTime at(const char *text)
{
    return QDateTime::fromString(QLatin1String(text), QStringLiteral("yyyy-MM-dd HH:mm"));
}
} // namespace

/// Quiet hours and pauses on a clock of the test's own: what is quiet, until
/// when, and the one handover of what arrived meanwhile.
class TestQuietTimes : public QObject
{
    Q_OBJECT

private slots:
    void hours_data();
    void hours();
    void pauses_data();
    void pauses();
    void heldMailToldOnceAtTheEnd();
    void hoursFromOptions();

private:
    // Shared by all tests; the lambdas capture this, so moving m_clock moves the clock of a
    // QuietTimes that already exists.
    QDateTime m_clock;
};

void TestQuietTimes::hours_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("now");
    QTest::addColumn<QString>("until");

    QTest::newRow("inside, same day") << "12:00"
                                      << "14:00"
                                      << "2026-03-02 13:00"
                                      << "2026-03-02 14:00";
    QTest::newRow("at the start") << "12:00"
                                  << "14:00"
                                  << "2026-03-02 12:00"
                                  << "2026-03-02 14:00";
    // The end is exclusive: at 14:00 it is no longer quiet, while the start row shows 12:00
    // already counts.
    QTest::newRow("at the end") << "12:00"
                                << "14:00"
                                << "2026-03-02 14:00"
                                << "";
    QTest::newRow("before") << "12:00"
                            << "14:00"
                            << "2026-03-02 11:59"
                            << "";
    QTest::newRow("across midnight, evening") << "22:00"
                                              << "07:00"
                                              << "2026-03-02 23:30"
                                              << "2026-03-03 07:00";
    QTest::newRow("across midnight, morning") << "22:00"
                                              << "07:00"
                                              << "2026-03-03 06:59"
                                              << "2026-03-03 07:00";
    // At midnight the hours begun the evening before still hold, and they end at 07:00 of the same
    // date.
    QTest::newRow("across midnight, at midnight") << "22:00"
                                                  << "07:00"
                                                  << "2026-03-03 00:00"
                                                  << "2026-03-03 07:00";
    QTest::newRow("across midnight, day") << "22:00"
                                          << "07:00"
                                          << "2026-03-03 12:00"
                                          << "";
    // The end rolls over into the next month: 02-28 22:00 gives 03-01 07:00.
    QTest::newRow("across a month's end") << "22:00"
                                          << "07:00"
                                          << "2026-02-28 22:00"
                                          << "2026-03-01 07:00";
    // Equal bounds mean no quiet hours at all, not a whole day of them.
    QTest::newRow("from equals to: none") << "08:00"
                                          << "08:00"
                                          << "2026-03-03 08:00"
                                          << "";
    // A missing bound switches the hours off rather than leaving them open-ended.
    QTest::newRow("no end: none") << "08:00"
                                  << ""
                                  << "2026-03-03 09:00"
                                  << "";
}

void TestQuietTimes::hours()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, now);
    QFETCH(QString, until);
    m_clock = at(now.toLatin1().constData());
    QuietTimes quiet([this] { return m_clock; });
    // Text that is not valid "HH:mm", the empty string included, becomes std::nullopt, the missing
    // bound setHours accepts.
    const auto time = [](const QString &text) -> std::optional<QTime> {
        const QTime t = QTime::fromString(text, QStringLiteral("HH:mm"));
        return t.isValid() ? std::optional(t) : std::nullopt;
    };
    quiet.setHours(time(from), time(to));
    // isQuiet() must agree with quietUntil(): quiet exactly when a row gives an end.
    QCOMPARE(quiet.isQuiet(), !until.isEmpty());
    QCOMPARE(quiet.quietUntil(), until.isEmpty() ? QDateTime() : at(until.toLatin1().constData()));
}

void TestQuietTimes::pauses_data()
{
    QTest::addColumn<QString>("now");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("until");
    // Quiet hours 22:00 to 07:00 throughout.
    QTest::newRow("1 hour") << "2026-03-02 10:15"
                            << "hour"
                            << "2026-03-02 11:15";
    // 21:30 plus one hour is 22:30, inside the hours, so the pause runs on with them to 07:00 the
    // next day.
    QTest::newRow("1 hour running into the hours") << "2026-03-02 21:30"
                                                   << "hour"
                                                   << "2026-03-03 07:00";
    // Until tomorrow ends where the next quiet hours end, 07:00.
    QTest::newRow("until tomorrow") << "2026-03-02 10:15"
                                    << "tomorrow"
                                    << "2026-03-03 07:00";
    QTest::newRow("not quiet in the day") << "2026-03-02 10:15"
                                          << "not"
                                          << "";
    QTest::newRow("not quiet in the hours") << "2026-03-02 23:00"
                                            << "not"
                                            << "";
    // After notQuiet() at 23:00, one hour ends at 00:00: the pause is not stretched to the end of
    // the hours it interrupted.
    QTest::newRow("1 hour after not quiet in the hours") << "2026-03-02 23:00"
                                                         << "not+hour"
                                                         << "2026-03-03 00:00";
}

void TestQuietTimes::pauses()
{
    QFETCH(QString, now);
    QFETCH(QString, asked);
    QFETCH(QString, until);
    m_clock = at(now.toLatin1().constData());
    QuietTimes quiet([this] { return m_clock; });
    quiet.setHours(QTime(22, 0), QTime(7, 0));
    // Steps joined by '+' are applied in order; any step other than "hour" or "tomorrow" is
    // notQuiet().
    for (const QString &step : asked.split(u'+')) {
        if (step == QLatin1String("hour"))
            quiet.quietFor(1h);
        else if (step == QLatin1String("tomorrow"))
            quiet.quietUntilTomorrow();
        else
            quiet.notQuiet();
    }
    QCOMPARE(quiet.quietUntil(), until.isEmpty() ? QDateTime() : at(until.toLatin1().constData()));
    // Only in the "not" row at 23:00: notQuiet() drops the rest of tonight's hours, still not
    // quiet at 06:00, and the hours return at their next start, 22:00.
    if (asked == QLatin1String("not") && now.endsWith(QLatin1String("23:00"))) {
        // The hours come back at their next start, not before.
        m_clock = at("2026-03-03 06:00");
        quiet.reconsider();
        QVERIFY(!quiet.isQuiet());
        m_clock = at("2026-03-03 22:00");
        quiet.reconsider();
        QVERIFY(quiet.isQuiet());
    }
}

// While quiet nothing is told; at its end, one handover of all of it.
void TestQuietTimes::heldMailToldOnceAtTheEnd()
{
    m_clock = at("2026-03-02 10:00");
    QuietTimes quiet([this] { return m_clock; });
    QSignalSpy changed(&quiet, &QuietTimes::quietChanged);
    QSignalSpy due(&quiet, &QuietTimes::heldMailDue);
    // hold() reports whether it kept the mail; outside quiet it keeps nothing.
    QVERIFY(!quiet.hold({ NewMail { 0, 1, QStringLiteral("a@b.c"), QStringLiteral("before") } }));

    quiet.quietFor(1h);
    // Starting a pause signals quietChanged(true) exactly once.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).toBool(), true);
    QVERIFY(quiet.hold({ NewMail { 0, 2, QStringLiteral("a@b.c"), QStringLiteral("one") } }));
    m_clock = at("2026-03-02 10:30");
    // A reconsider() inside the pause changes nothing and hands over nothing.
    quiet.reconsider();
    // Mail with an empty sender and subject is held like any other.
    QVERIFY(quiet.hold({ NewMail { 1, 3, QStringLiteral("d@e.f"), QStringLiteral("two") },
        NewMail { 1, 4, QString(), QString() } }));
    QCOMPARE(due.size(), 0);

    m_clock = at("2026-03-02 11:00");
    quiet.reconsider();
    QCOMPARE(changed.size(), 2);
    QCOMPARE(changed.at(1).at(0).toBool(), false);
    // At 11:00 the pause ends: quietChanged(false) and one heldMailDue carrying the three messages
    // held during quiet, in the order they arrived, without the "before" one.
    QCOMPARE(due.size(), 1);
    const auto held = due.at(0).at(0).value<QList<NewMail>>();
    QCOMPARE(held.size(), 3);
    QCOMPARE(held.at(0).subject, QStringLiteral("one"));
    QCOMPARE(held.at(2).number, 4);

    // Nothing more to hand over, and nothing held once quiet is over.
    quiet.reconsider();
    // A second reconsider() has nothing left to hand over.
    QCOMPARE(due.size(), 1);
    QVERIFY(!quiet.hold({ NewMail { 0, 5, QString(), QString() } }));

    // Quiet without mail ends without a handover.
    quiet.quietFor(1h);
    quiet.notQuiet();
    QCOMPARE(due.size(), 1);
    // Four changes: the new pause and notQuiet() add one each, yet no handover, since nothing was
    // held.
    QCOMPARE(changed.size(), 4);
}

void TestQuietTimes::hoursFromOptions()
{
    // The settings file must lie in the private home, so these writes never touch the user's own
    // settings.
    QVERIFY(SettingsFilePath().startsWith(PrivateHome::root()));
    WriteSetting(QStringLiteral("Options"), QStringLiteral("QuietFrom"), QStringLiteral("21:30"));
    // "6:45" without a leading zero is still read as 06:45, as the check below shows.
    WriteSetting(QStringLiteral("Options"), QStringLiteral("QuietTo"), QStringLiteral("6:45"));
    m_clock = at("2026-03-02 21:45");
    QuietTimes quiet([this] { return m_clock; });
    quiet.readHours();
    QCOMPARE(quiet.quietUntil(), at("2026-03-03 06:45"));
    // Clearing QuietTo, then reading again, switches the hours off even though 21:45 was inside
    // them.
    WriteSetting(QStringLiteral("Options"), QStringLiteral("QuietTo"), QString());
    quiet.readHours();
    QVERIFY(!quiet.isQuiet());
}

QTEST_GUILESS_MAIN(TestQuietTimes)
#include "tst_quiettimes.moc"
