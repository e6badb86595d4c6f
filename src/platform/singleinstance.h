#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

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
    /// another one runs and was asked to show itself. A socket file left
    /// behind by a run that crashed does not count as a running instance.
    bool claim();
    /// The socket's path.
    static QString socketPath();

signals:
    /// Another start asked this instance to show its window.
    void showRequested();

private:
    bool askRunningInstance(const QString &path) const;
    void acceptClients();
    void readClient(QLocalSocket *client);

    QLocalServer *m_server = nullptr;
};
