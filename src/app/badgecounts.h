#pragma once

#include <QList>
#include <QObject>
#include <QTimer>

#include <array>
#include <functional>

struct NewMail;

/// The count each account shows on the tray's tooltip and the launcher's
/// icon: its unread messages, or, with Options "BadgeCounts" = "new", those
/// announced since the user last looked (showed the window or the list, or
/// acted on a notification).
class BadgeCounts : public QObject
{
    Q_OBJECT
public:
    /// `unread(Index)`: the messages account `Index` holds unread now.
    explicit BadgeCounts(std::function<int(int)> unread, QObject *parent = nullptr);
    ~BadgeCounts() override;

    /// Whether the badges count new messages instead of unread ones.
    static bool countsNew();

    /// `found` was announced while the user was not looking.
    void announced(const QList<NewMail> &found);
    /// The user looked: nothing counts as new any more.
    void looked();
    /// Announced since the user looked and still unread, for account `Index`.
    int newCount(int Index) const;
    /// What account `Index`'s badge shows.
    int count(int Index) const;
    qint64 total() const;
    /// Compares soon with what was told last, and says what changed.
    void scheduleUpdate();

signals:
    /// Some account's badge changed; `total` is the sum over all of them.
    void changed(qint64 total);

private:
    void update();
    int count(int Index, bool byNew) const;

    std::function<int(int)> m_unread;
    std::array<int, 6> m_new {};
    std::array<int, 6> m_told {};
    QTimer m_updateTimer;
};
