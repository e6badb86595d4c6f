/*
 * Turns QSystemTrayIcon activations into the TrayIcon signals. TrayIcon::deliver() sends Context
 * straight to contextRequested(); every other reason goes through TrayClickCounter, and
 * leftClicked() is emitted once per counted click. SystemTrayIcon creates its QSystemTrayIcon on
 * the first show() and stamps each activation with the pointer position and a steady clock.
 */
#include "tray.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QStyleHints>

#include <algorithm>

namespace {
// Clicks reach the program a little later than the desktop timed them.
constexpr int DeliverySlackMs = 100;
} // namespace

// A Trigger always counts as one click and is remembered. A DoubleClick counts two, less each
// remembered Trigger within the double-click time plus slack. With a 400 ms interval, Triggers at
// 0 and 150 followed by a DoubleClick at 200 are both within 500 ms, so the DoubleClick adds 0; a
// DoubleClick alone adds 2.
int TrayClickCounter::leftClicks(QSystemTrayIcon::ActivationReason reason, qint64 msecs, int doubleClickMs)
{
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        m_triggers[0] = m_triggers[1];
        m_triggers[1] = msecs;
        m_triggerCount = std::min(m_triggerCount + 1, 2);
        return 1;
    case QSystemTrayIcon::DoubleClick: {
        int counted = 0;
        // Only the last m_triggerCount slots hold Triggers; slot 1 is the newest.
        for (int i = 2 - m_triggerCount; i < 2; ++i) {
            if (msecs - m_triggers[i] <= doubleClickMs + DeliverySlackMs)
                ++counted;
        }
        // The Triggers already counted belong to this double-click.
        m_triggerCount = 0;
        return 2 - counted;
    }
    case QSystemTrayIcon::Context:
    case QSystemTrayIcon::MiddleClick:
    case QSystemTrayIcon::Unknown:
        break;
    }
    return 0;
}

TrayIcon::TrayIcon(QObject *parent)
    : QObject(parent)
{ }

TrayIcon::~TrayIcon() = default;

void TrayIcon::popUpContextMenu(const QPoint &globalPos)
{
    if (!m_menu)
        return;
    // Clears any default entry so that none is drawn as the default.
    m_menu->setDefaultAction(nullptr);
    m_menu->popup(globalPos);
}

void TrayIcon::deliver(QSystemTrayIcon::ActivationReason reason, const QPoint &globalPos, qint64 msecs)
{
    if (reason == QSystemTrayIcon::Context) {
        emit contextRequested(globalPos);
        return;
    }
    const int clicks
        = m_clicks.leftClicks(reason, msecs, QGuiApplication::styleHints()->mouseDoubleClickInterval());
    for (int i = 0; i < clicks; ++i)
        emit leftClicked();
}

SystemTrayIcon::SystemTrayIcon(QObject *parent)
    : TrayIcon(parent)
{
    m_clock.start();
}

SystemTrayIcon::~SystemTrayIcon()
{
    delete m_icon;
}

void SystemTrayIcon::show(const QIcon &icon, const QString &toolTip)
{
    if (!m_icon) {
        // Created on the first show(), not parented, and deleted in the destructor.
        m_icon = new QSystemTrayIcon;
        // The activation carries no position; the pointer is on the icon.
        connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            deliver(reason, QCursor::pos(), m_clock.elapsed());
        });
    }
    m_icon->setIcon(icon);
    m_icon->setToolTip(toolTip);
    m_icon->show();
}

void SystemTrayIcon::remove()
{
    if (m_icon)
        m_icon->hide();
}

void SystemTrayIcon::setToolTip(const QString &toolTip)
{
    if (m_icon)
        m_icon->setToolTip(toolTip);
}

bool SystemTrayIcon::isAvailable() const
{
    // Counts only when the icon is also shown, so that a hidden window can really be brought back
    // from it.
    return m_icon && m_icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}
