#include "launcherentry.h"
#include "privatebus.h"
#include "privatehome.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QTest>
#include <QVariantMap>

// Never the user's own home, settings or session bus, also when run by hand.
MAILVANE_PRIVATE_HOME()

/// Records each launcher signal a dock would see.
class DockListener : public QObject
{
    Q_OBJECT
public:
    QList<QPair<QString, QVariantMap>> updates;
    QStringList paths;

public slots:
    void Update(const QString &appUri, const QVariantMap &properties, const QDBusMessage &message)
    {
        updates.append({ appUri, properties });
        paths.append(message.path());
    }
};

/// The count on the launcher's icon, as a dock on a private session bus sees it.
class TestLauncherEntry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void countAndHiddenAtZero();

private:
    PrivateBus m_bus;
};

void TestLauncherEntry::initTestCase()
{
    if (!m_bus.start()) {
        if (m_bus.isUnavailable())
            QSKIP(qPrintable(m_bus.errorString()));
        QFAIL(qPrintable(m_bus.errorString()));
    }
}

void TestLauncherEntry::countAndHiddenAtZero()
{
    QDBusConnection program = QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("program"));
    QDBusConnection dock = QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("dock"));
    QVERIFY(program.isConnected());
    QVERIFY(dock.isConnected());
    DockListener listener;
    QVERIFY(dock.connect(QString(), QString(), LauncherBus::Interface, QStringLiteral("Update"), &listener,
        SLOT(Update(QString, QVariantMap, QDBusMessage))));

    LauncherEntry entry(program);
    // The first count goes out even at zero: it clears what a former run left.
    entry.setCount(0);
    entry.setCount(3);
    entry.setCount(3);
    entry.setCount(-2);
    QTRY_COMPARE_WITH_TIMEOUT(listener.updates.size(), 3, 10000);
    const QList<QPair<qint64, bool>> expected { { 0, false }, { 3, true }, { 0, false } };
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const auto &[uri, properties] = listener.updates.at(i);
        QCOMPARE(uri, QStringLiteral("application://org.mailvane.Mailvane.desktop"));
        QCOMPARE(properties.value(QStringLiteral("count")).typeId(), QMetaType::LongLong);
        QCOMPARE(properties.value(QStringLiteral("count")).toLongLong(), expected.at(i).first);
        QCOMPARE(properties.value(QStringLiteral("count-visible")).toBool(), expected.at(i).second);
        QCOMPARE(listener.paths.at(i), QStringLiteral("/org/mailvane/Mailvane/launcher"));
    }
    QCOMPARE(entry.count(), std::optional<qint64>(0));
    // A repeat is not sent again: a mark after it arrives alone.
    entry.setCount(0);
    entry.setCount(1);
    QTRY_COMPARE_WITH_TIMEOUT(listener.updates.size(), 4, 10000);
    QCOMPARE(listener.updates.last().second.value(QStringLiteral("count")).toLongLong(), qint64(1));
}

QTEST_GUILESS_MAIN(TestLauncherEntry)
#include "tst_launcherentry.moc"
