#include "singleinstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

#include <unistd.h>

namespace {
constexpr int AnswerTimeoutMs = 2000;
// Two starts at the same moment (a double-click on a launcher) wait for each
// other at most this long before deciding who runs.
constexpr int ClaimLockTimeoutMs = 5000;
const QByteArray ShowCommand = "show";
// A client that sends more than this without a line end is not ours.
constexpr qint64 MaxLineLength = 64;
} // namespace

SingleInstance::SingleInstance(QObject *parent)
    : QObject(parent)
{ }

SingleInstance::~SingleInstance() = default;

QString SingleInstance::socketPath()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    // The user id keeps users apart when the runtime folder is shared /tmp.
    return dir + QStringLiteral("/mailvane-%1.sock").arg(getuid());
}

bool SingleInstance::askRunningInstance(const QString &path) const
{
    QLocalSocket probe;
    probe.connectToServer(path);
    if (!probe.waitForConnected(AnswerTimeoutMs))
        return false;
    probe.write(ShowCommand + '\n');
    probe.waitForBytesWritten(AnswerTimeoutMs);
    probe.disconnectFromServer();
    return true;
}

bool SingleInstance::claim()
{
    if (m_server)
        return true;
    const QString path = socketPath();
    // Probing and listening must not interleave with another start doing
    // the same, or both would listen and both would run.
    QLockFile lock(path + QStringLiteral(".lock"));
    lock.tryLock(ClaimLockTimeoutMs);
    if (askRunningInstance(path))
        return false;
    // Nobody answers: a file left by a crashed run is stale.
    QLocalServer::removeServer(path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path))
        return true; // cannot guard, but never refuse to start
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptClients);
    return true;
}

void SingleInstance::acceptClients()
{
    while (QLocalSocket *client = m_server->nextPendingConnection()) {
        connect(client, &QLocalSocket::readyRead, this, [this, client] { readClient(client); });
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        // The request may have arrived before the connection was taken.
        readClient(client);
    }
}

void SingleInstance::readClient(QLocalSocket *client)
{
    bool show = false;
    while (client->canReadLine())
        show = client->readLine().trimmed() == ShowCommand || show;
    if (client->bytesAvailable() > MaxLineLength)
        client->abort();
    // Last, and without touching the socket afterwards: the window may run a
    // nested event loop in which the socket goes away.
    if (show)
        emit showRequested();
}
