#pragma once

#include <QElapsedTimer>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

#include <array>
#include <functional>

/// Turns the activations a notification-area icon reports into left clicks.
/// Desktops differ in what a double-click reports: a Trigger for each click
/// and then a DoubleClick, a Trigger for the first click only, or just the
/// DoubleClick. Whatever the mix, a double-click comes out as two clicks.
class TrayClickCounter
{
public:
    /// How many left clicks `reason`, reported at `msecs` (any steady
    /// clock), stands for; `doubleClickMs` is the desktop's double-click time.
    int leftClicks(QSystemTrayIcon::ActivationReason reason, qint64 msecs, int doubleClickMs);

private:
    // Arrival times of the last two Triggers; a DoubleClick counts those
    // that belong to it.
    std::array<qint64, 2> m_triggers {};
    int m_triggerCount = 0;
};

/// The program's icon in the desktop's notification area. A left click on
/// it and a request for its menu come out as signals; the owner decides
/// what they do.
class TrayIcon : public QObject
{
    Q_OBJECT
public:
    explicit TrayIcon(QObject *parent = nullptr);
    ~TrayIcon() override;

    /// Puts the icon into the notification area.
    virtual void show(const QIcon &icon, const QString &toolTip) = 0;
    /// Takes the icon out of the notification area.
    virtual void remove() = 0;
    /// Replaces the text shown when the pointer rests on the shown icon.
    virtual void setToolTip(const QString &toolTip) = 0;
    /// Whether the desktop has a notification area holding the icon, so a
    /// hidden window can be brought back from it.
    virtual bool isAvailable() const = 0;

    /// The menu that popUpContextMenu() shows (not owned).
    void setContextMenu(QMenu *menu) { m_menu = menu; }
    QMenu *contextMenu() const { return m_menu; }
    /// Shows the context menu at `globalPos`, with no default entry.
    virtual void popUpContextMenu(const QPoint &globalPos);

signals:
    /// One left click on the icon.
    void leftClicked();
    /// The user asked for the icon's menu (a right click) at `globalPos`.
    void contextRequested(const QPoint &globalPos);
    /// isAvailable() changed by itself: a notification area came or went.
    void availabilityChanged(bool available);

protected:
    /// Hands one activation of the icon on as the signals above.
    void deliver(QSystemTrayIcon::ActivationReason reason, const QPoint &globalPos, qint64 msecs);

private:
    QPointer<QMenu> m_menu;
    TrayClickCounter m_clicks;
};

/// The icon through QSystemTrayIcon. The menu is not handed to
/// QSystemTrayIcon, which would pop it up by itself before the owner could
/// bring its window forward; the owner shows it on contextRequested().
class SystemTrayIcon final : public TrayIcon
{
    Q_OBJECT
public:
    explicit SystemTrayIcon(QObject *parent = nullptr);
    ~SystemTrayIcon() override;

    void show(const QIcon &icon, const QString &toolTip) override;
    void remove() override;
    void setToolTip(const QString &toolTip) override;
    bool isAvailable() const override;

private:
    QSystemTrayIcon *m_icon = nullptr;
    QElapsedTimer m_clock;
};

/// A notification area that exists only in memory; tests click it by hand.
class FakeTrayIcon final : public TrayIcon
{
    Q_OBJECT
public:
    using TrayIcon::TrayIcon;

    void show(const QIcon &icon, const QString &toolTip) override
    {
        ++showCount;
        shown = true;
        this->icon = icon;
        this->toolTip = toolTip;
        if (onShow)
            onShow();
    }
    void remove() override
    {
        ++removeCount;
        shown = false;
        if (onRemove)
            onRemove();
    }
    void setToolTip(const QString &toolTip) override { this->toolTip = toolTip; }
    bool isAvailable() const override { return available && shown; }
    void popUpContextMenu(const QPoint &globalPos) override
    {
        ++menuShownCount;
        menuShownAt = globalPos;
    }

    /// A notification area comes or goes, and says so as a real one does.
    void setAvailable(bool value)
    {
        const bool before = isAvailable();
        available = value;
        if (isAvailable() != before)
            emit availabilityChanged(isAvailable());
    }

    /// Reports `reason` as the system would, at `msecs` on the test's clock.
    void activate(QSystemTrayIcon::ActivationReason reason, qint64 msecs = 0, const QPoint &globalPos = {})
    {
        deliver(reason, globalPos, msecs);
    }

    /// Whether the desktop offers a notification area.
    bool available = true;
    bool shown = false;
    int showCount = 0;
    int removeCount = 0;
    QIcon icon;
    QString toolTip;
    int menuShownCount = 0;
    QPoint menuShownAt;
    /// Called when the icon is put in and taken out, to see what the
    /// owner had done by then.
    std::function<void()> onShow;
    std::function<void()> onRemove;
};
