#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QProcess>
#include <QStringList>
#include <QTest>

/// Every method call on a private bus as dbus-monitor sees it, to tell which
/// calls a connection made between two marks.
class BusMonitor
{
public:
    ~BusMonitor()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    /// False when dbus-monitor cannot run.
    bool start(const QString &busAddress)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("dbus-monitor"),
            { QStringLiteral("--address"), busAddress, QStringLiteral("type='method_call'") });
        return m_process.waitForStarted(5000);
    }

    /// Makes a call of its own from `bus` and waits until the monitor has
    /// shown it: everything `bus` sent before is in lines() then. Returns
    /// the number of lines up to the mark, or -1 when it never showed.
    qsizetype mark(const QDBusConnection &bus)
    {
        // The monitor may not be listening yet: call until it sees one.
        for (int attempt = 0; attempt < 100; ++attempt) {
            QDBusMessage ping = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus.Peer"),
                QStringLiteral("Ping"));
            bus.asyncCall(ping);
            if (QTest::qWaitFor([&] { return seen(bus.baseService(), QStringLiteral("Ping")); }, 100))
                return m_lines.size();
        }
        return -1;
    }

    /// The members of the calls `sender` made, from line `from` to line `to`,
    /// the marks' own calls left out.
    QStringList callsFrom(const QString &sender, qsizetype from, qsizetype to) const
    {
        QStringList calls;
        for (qsizetype i = from; i < to && i < m_lines.size(); ++i) {
            const QString &line = m_lines.at(i);
            if (!line.startsWith(QLatin1String("method call "))
                || !line.contains(QLatin1String(" sender=") + sender + u' '))
                continue;
            const qsizetype at = line.indexOf(QLatin1String("member="));
            const QString member = at < 0 ? QString() : line.mid(at + 7);
            if (member != QLatin1String("Ping"))
                calls << line.mid(line.indexOf(QLatin1String("destination=")));
        }
        return calls;
    }

private:
    // Reads what arrived; true once a call of `member` from `sender` shows
    // after the last mark.
    bool seen(const QString &sender, const QString &member)
    {
        m_buffer += QString::fromUtf8(m_process.readAll());
        qsizetype nl;
        while ((nl = m_buffer.indexOf(u'\n')) >= 0) {
            m_lines << m_buffer.left(nl);
            m_buffer.remove(0, nl + 1);
        }
        for (qsizetype i = m_lines.size() - 1; i >= m_checked; --i) {
            const QString &line = m_lines.at(i);
            if (line.startsWith(QLatin1String("method call "))
                && line.contains(QLatin1String(" sender=") + sender + u' ')
                && line.endsWith(QLatin1String("member=") + member)) {
                m_checked = m_lines.size();
                return true;
            }
        }
        return false;
    }

    QProcess m_process;
    QString m_buffer;
    QStringList m_lines;
    qsizetype m_checked = 0;
};
