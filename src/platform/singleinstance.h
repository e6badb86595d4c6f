#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

/// One running program per user: the first start listens on a local socket
/// in the user's runtime folder; a later start tells it to come forward and
/// then exits.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    /// True when this is the only instance (it now listens); false when
    /// another one runs and was asked to show itself.
    bool claim();
    /// The socket's path.
    static QString socketPath();

signals:
    /// Another start asked this instance to show its window.
    void showRequested();

private:
    QLocalServer *m_server = nullptr;
};
