#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

/// The stored properties of one control in its container: an ordered list of
/// key and value pairs. A value equal to its default is not stored, so a bag
/// holds only what differs from a freshly placed control.
class PropertyBag
{
public:
    /// The stored value of `key`, or `defaultValue` when none is stored.
    QVariant read(const QString &key, const QVariant &defaultValue = QVariant()) const;
    /// Stores `value` under `key` (in place when the key is already stored,
    /// else at the end); a value equal to `defaultValue` removes the key instead.
    void write(const QString &key, const QVariant &value, const QVariant &defaultValue = QVariant());

    bool contains(const QString &key) const;
    /// The stored keys in the order they were first written.
    QStringList keys() const;
    int count() const { return static_cast<int>(m_entries.size()); }
    bool isEmpty() const { return m_entries.isEmpty(); }
    void clear() { m_entries.clear(); }

private:
    qsizetype indexOf(const QString &key) const;

    QList<QPair<QString, QVariant>> m_entries;
};
