#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <optional>

/// The names the launcher count is sent under: docks and launchers (Ubuntu
/// Dock, Dash to Dock, Plasma's task manager, Plank) listen for this signal
/// on the session bus and put the count on the program's icon.
namespace LauncherBus {
inline const QString Interface = QStringLiteral("com.canonical.Unity.LauncherEntry");
inline const QString Path = QStringLiteral("/org/mailvane/Mailvane/launcher");
/// The program's desktop entry, which the launcher shows the icon of.
inline const QString AppUri = QStringLiteral("application://org.mailvane.Mailvane.desktop");
} // namespace LauncherBus

/// The count on the program's launcher icon. It sends only changes; the
/// first count it is given is always sent, which also clears one a former
/// run left behind.
class LauncherEntry : public QObject
{
    Q_OBJECT
public:
    /// On the session bus, reached for at the first count.
    explicit LauncherEntry(QObject *parent = nullptr);
    LauncherEntry(const QDBusConnection &bus, QObject *parent = nullptr);
    ~LauncherEntry() override;

    /// Shows `count` on the icon; at zero (or below) the count is hidden.
    void setCount(qint64 count);
    /// The count last sent; nothing before the first.
    std::optional<qint64> count() const { return m_sent; }

private:
    std::optional<QDBusConnection> m_bus;
    std::optional<qint64> m_sent;
};
