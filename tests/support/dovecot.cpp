/*
 * Runs a real Dovecot POP3 or IMAP server from a temporary folder of its own, with a recording TCP
 * proxy in front of it. start() checks the binaries and picks the user to run as. startOnce() then
 * creates the folder, probes free ports, writes dovecot.conf, launches the master in the
 * foreground and waits for a greeting before opening the proxy listeners. Users, messages and
 * keywords are written straight into passwd.d and the maildirs. Each accepted client becomes a
 * Link that pairs the client socket with an upstream socket to the server. The proxy terminates
 * TLS on both sides to relay implicit TLS and STLS. stop() tears down links, listeners, process
 * and folder, in that order.
 */
#include "dovecot.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString DovecotBinary = QStringLiteral("/usr/sbin/dovecot");
const QString ImapBinary = QStringLiteral("/usr/lib/dovecot/imap");
// Both bounds are in milliseconds. endProcess() applies the stop bound once after SIGTERM and once
// more after kill.
constexpr int StartTimeoutMs = 20000;
constexpr int StopTimeoutMs = 15000;

// With TLS the server sits on an address of its own (see the class comment).
const QString TlsServerHost = QStringLiteral("127.0.0.2");

// Ports nobody listens on right now, all different; the server binds them a
// moment later. Empty when there are not enough.
QList<quint16> freePorts(const QHostAddress &address, int count)
{
    // All probes keep listening until the function returns, so the system cannot hand out the same
    // port twice. They close on return, which frees the ports for Dovecot.
    std::vector<std::unique_ptr<QTcpServer>> probes;
    QList<quint16> ports;
    for (int i = 0; i < count; ++i) {
        probes.push_back(std::make_unique<QTcpServer>());
        // A single failed listen discards every port found so far, for example when the host
        // address cannot be bound.
        if (!probes.back()->listen(address, 0))
            return {};
        ports << probes.back()->serverPort();
    }
    return ports;
}

// Dovecot's own users must be able to walk down to their files.
bool traversableByOthers(const QString &dir)
{
    // Walks from the folder up to the root and checks the others-execute bit at each step. For
    // /tmp/x it checks /tmp/x, then /tmp, then /. A failed stat counts as not traversable.
    QString current = QDir(dir).absolutePath();
    while (!current.isEmpty()) {
        struct stat st;
        if (::stat(QFile::encodeName(current).constData(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
        if (current == QLatin1String("/"))
            break;
        // The parent of "/" is "/" again, so only the break above ends the loop at the root.
        current = QFileInfo(current).path();
    }
    return true;
}

} // namespace

DovecotServer::DovecotServer(QObject *parent)
    : QObject(parent)
{
    // Output stays merged so diagnostics() can read it all through one channel.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // Should the test die without cleaning up, the server goes with it.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // Both listeners share acceptClient(); the flag tells whether the client starts with a TLS
    // handshake.
    connect(&m_proxy, &QTcpServer::newConnection, this, [this] { acceptClient(false); });
    connect(&m_proxyTls, &QTcpServer::newConnection, this, [this] { acceptClient(true); });
    // Connections that may turn to TLS later must be able to.
    m_proxyTls.setSslSockets(true);
}

DovecotServer::~DovecotServer()
{
    stop();
}

// The server is left as it is. The message gets the log, the output and the parsed configuration
// appended from diagnostics().
bool DovecotServer::fail(const QString &why)
{
    m_error = why;
    const QString more = diagnostics();
    if (!more.isEmpty())
        m_error += QLatin1String("\n") + more;
    return false;
}

QString DovecotServer::path(const QString &name) const
{
    // Empty before start() and after stop(), because m_dir then holds no folder.
    return m_dir ? m_dir->filePath(name) : QString();
}

QString DovecotServer::mailDir(const QString &user) const
{
    return path(QStringLiteral("mail/") + user);
}

bool DovecotServer::giveToServer(const QString &file) const
{
    // Without root, every file already belongs to the user the server runs as.
    if (!m_asRoot)
        return true;
    return ::chown(QFile::encodeName(file).constData(), m_uid, m_gid) == 0;
}

void DovecotServer::setTls(const QString &certPath, const QString &keyPath)
{
    m_tlsCert = certPath;
    m_tlsKey = keyPath;
}

QString DovecotServer::serverHost() const
{
    // freePorts(), the config's listen address and every connection the proxy makes all use this
    // host, so the probed ports are the ones Dovecot binds.
    return tlsEnabled() ? TlsServerHost : QStringLiteral("127.0.0.1");
}

bool DovecotServer::start()
{
    // Any earlier server, proxy and folder go first, so each start() begins from scratch.
    stop();
    m_error.clear();
    m_unavailable = false;
    if (!QFileInfo(DovecotBinary).isExecutable()) {
        m_unavailable = true;
        m_error = DovecotBinary + QLatin1String(" not found (Debian package dovecot-pop3d)");
        return false;
    }
    if (m_protocol == Protocol::Imap && !QFileInfo(ImapBinary).isExecutable()) {
        m_unavailable = true;
        m_error = ImapBinary + QLatin1String(" not found (Debian package dovecot-imapd)");
        return false;
    }
    // Running as root decides which accounts the server uses, whether files are handed over with
    // chown, and whether chroot stays on.
    m_asRoot = ::geteuid() == 0;
    if (m_asRoot) {
        // As root, dovecot becomes the internal user that owns the mail, and dovenull runs the
        // login processes (see default_login_user in writeConfig()).
        const passwd *internal = ::getpwnam("dovecot");
        if (!internal || !::getpwnam("dovenull")) {
            m_unavailable = true;
            m_error = QStringLiteral("the system users dovecot and dovenull are missing");
            return false;
        }
        m_mailUser = QStringLiteral("dovecot");
        m_uid = internal->pw_uid;
        m_gid = internal->pw_gid;
    } else {
        // Without root every service runs as the caller, without chroot.
        const passwd *me = ::getpwuid(::geteuid());
        if (!me) {
            m_unavailable = true;
            m_error = QStringLiteral("the current user has no name");
            return false;
        }
        m_mailUser = QString::fromLocal8Bit(me->pw_name);
        m_uid = me->pw_uid;
        m_gid = me->pw_gid;
    }

    // The port chosen may be taken between probing and binding it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (startOnce())
            return true;
        if (!logText().contains(QLatin1String("Address already in use")))
            break;
        stop();
    }
    return false;
}

bool DovecotServer::startOnce()
{
    QString base = QDir::tempPath();
    // Unix socket paths are short and must be reachable for Dovecot's users.
    if (base.size() > 40 || (m_asRoot && !traversableByOthers(base)))
        base = QStringLiteral("/tmp");
    m_dir = std::make_unique<QTemporaryDir>(base + QLatin1String("/mailvane-dovecot-XXXXXX"));
    if (!m_dir->isValid())
        return fail(QLatin1String("cannot create a temporary folder: ") + m_dir->errorString());
    // 0755: others may enter and read the folder, as Dovecot's own users need when it runs as
    // root.
    QFile::setPermissions(m_dir->path(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
    for (const char *sub : { "mail", "passwd.d", "run", "state" }) {
        if (!QDir(m_dir->path()).mkpath(QLatin1String(sub)))
            return fail(QLatin1String("cannot create ") + path(QLatin1String(sub)));
    }
    m_output.clear();
    // With TLS two ports are needed: the first for the plain listener, the second for the
    // implicit-TLS one.
    const QList<quint16> ports = freePorts(QHostAddress(serverHost()), tlsEnabled() ? 2 : 1);
    if (ports.isEmpty()) {
        // Only the TLS setup needs an address a machine might lack.
        m_unavailable = tlsEnabled();
        return fail(QStringLiteral("no free port on ") + serverHost());
    }
    // The same ports are written into the config below and used by the proxy's upstream
    // connections.
    m_port = ports.at(0);
    m_tlsPort = tlsEnabled() ? ports.at(1) : 0;
    if (!writeConfig())
        return false;

    if (!launch())
        return false;
    // With TLS, the plain-port proxy also makes QSslSocket clients, so that a client sending STLS
    // can later be upgraded in startTlsBothWays().
    m_proxy.setSslSockets(tlsEnabled());
    if (!m_proxy.isListening() && !m_proxy.listen(QHostAddress::LocalHost, 0))
        return fail(QLatin1String("proxy cannot listen: ") + m_proxy.errorString());
    if (tlsEnabled() && !m_proxyTls.isListening() && !m_proxyTls.listen(QHostAddress::LocalHost, 0))
        return fail(QLatin1String("TLS proxy cannot listen: ") + m_proxyTls.errorString());
    return true;
}

bool DovecotServer::writeConfig()
{
    // The run, state, log and mail paths all lie inside the temporary folder, so each server has a
    // setup of its own.
    const QString root = m_dir->path();
    QString conf;
    conf += QStringLiteral("base_dir = %1/run\n").arg(root);
    conf += QStringLiteral("state_dir = %1/state\n").arg(root);
    conf += QStringLiteral("log_path = %1/dovecot.log\n").arg(root);
    const bool imap = m_protocol == Protocol::Imap;
    conf += imap ? QStringLiteral("protocols = imap\n") : QStringLiteral("protocols = pop3\n");
    conf += QStringLiteral("listen = %1\n").arg(serverHost());
    if (tlsEnabled()) {
        // Nothing but the TLS handshake and STLS before TLS.
        conf += QStringLiteral("ssl = required\n"
                               "ssl_cert = <%1\n"
                               "ssl_key = <%2\n"
                               "disable_plaintext_auth = yes\n")
                    .arg(m_tlsCert, m_tlsKey);
    } else {
        conf += QStringLiteral("ssl = no\n"
                               "disable_plaintext_auth = no\n");
    }
    // With m_scram, scram-sha-256 is offered next to plain and login; otherwise only plain is
    // offered. A set introspection URL adds both OAuth mechanisms, so SCRAM plus OAuth gives
    // "scram-sha-256 plain login oauthbearer xoauth2".
    QString mechanisms = m_scram ? QStringLiteral("scram-sha-256 plain login") : QStringLiteral("plain");
    if (!m_introspection.isEmpty())
        mechanisms += QStringLiteral(" oauthbearer xoauth2");
    conf += QStringLiteral("auth_mechanisms = %1\n").arg(mechanisms);
    // A failed login is answered at once. The POP3 UIDL is the message UID followed by the UID
    // validity, each as eight uppercase hex digits.
    conf += QStringLiteral("auth_failure_delay = 0\n"
                           "first_valid_uid = 1\n"
                           "pop3_uidl_format = %08Xu%08Xv\n");
    conf += QStringLiteral("default_internal_user = %1\n").arg(m_mailUser);
    // Login processes run as dovenull under root, and otherwise as the caller.
    conf += QStringLiteral("default_login_user = %1\n")
                .arg(m_asRoot ? QStringLiteral("dovenull") : m_mailUser);
    if (!m_asRoot) {
        // Without root, the internal group is the caller's primary group, and only if that group
        // has a name.
        if (const group *own = ::getgrgid(m_gid))
            conf += QStringLiteral("default_internal_group = %1\n").arg(QString::fromLocal8Bit(own->gr_name));
    }
    // %u is the login name, so each user has the maildir that addUser() creates.
    conf += QStringLiteral("mail_location = maildir:%1/mail/%u\n").arg(root);
    // One passwd file per user: the server rereads a shared file at most once
    // a second, so a user added right after a login would stay unknown.
    if (!m_introspection.isEmpty()) {
        // Tokens are asked about at the test's endpoint (RFC 7662), the
        // way a provider's own servers check them.
        QFile oauth(path(QStringLiteral("oauth2.conf.ext")));
        if (!oauth.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return fail(QLatin1String("cannot write oauth2.conf.ext"));
        oauth.write(QStringLiteral("introspection_mode = post\nintrospection_url = %1\n"
                                   "username_attribute = username\nactive_attribute = active\n"
                                   "active_value = true\nforce_introspection = yes\n")
                        .arg(m_introspection)
                        .toUtf8());
        oauth.close();
        if (!giveToServer(oauth.fileName()))
            return fail(QLatin1String("cannot hand oauth2.conf.ext to the server"));
        // The OAuth passdb comes before the passwd-file one and handles only the two token
        // mechanisms.
        conf += QStringLiteral(
            "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = %1\n}\n")
                    .arg(oauth.fileName());
    }
    // %u picks the per-user file that writePasswd() writes, for example passwd.d/alice.
    conf += QStringLiteral("passdb {\n  driver = passwd-file\n  args = %1/passwd.d/%u\n}\n").arg(root);
    // The static userdb maps every user to the same uid, gid and home under mail/, so no per-user
    // system account is needed.
    conf += QStringLiteral("userdb {\n  driver = static\n  args = uid=%1 gid=%2 home=%3/mail/%u\n}\n")
                .arg(m_uid)
                .arg(m_gid)
                .arg(root);
    // Only the listeners of the protocol served: no other port can clash
    // with a busy one.
    const QString served = imap ? QStringLiteral("imap") : QStringLiteral("pop3");
    const QString other = imap ? QStringLiteral("pop3") : QStringLiteral("imap");
    // The served protocol's plain listener gets m_port on the server host.
    conf += QStringLiteral("service %1-login {\n"
                           "  inet_listener %1 {\n    address = %2\n    port = %3\n  }\n")
                .arg(served, serverHost())
                .arg(m_port);
    // The implicit-TLS listener gets m_tlsPort, or port 0 to switch it off when TLS is not set.
    if (tlsEnabled())
        conf += QStringLiteral("  inet_listener %1s {\n    address = %2\n    port = %3\n    ssl = yes\n  }\n")
                    .arg(served, serverHost())
                    .arg(m_tlsPort);
    else
        conf += QStringLiteral("  inet_listener %1s {\n    port = 0\n  }\n").arg(served);
    // chroot is cleared because an unprivileged process cannot chroot.
    if (!m_asRoot)
        conf += QStringLiteral("  chroot =\n");
    // This closes the served login service, then sets both listeners of the other protocol to port
    // 0.
    conf += QStringLiteral("}\n"
                           "service %1-login {\n  inet_listener %1 {\n    port = 0\n  }\n"
                           "  inet_listener %1s {\n    port = 0\n  }\n}\n")
                .arg(other);
    if (imap) {
        // New mail is noticed at once (inotify), and looked for every second
        // besides.
        conf += QStringLiteral("mailbox_idle_check_interval = 1 secs\n");
    }
    // Without the penalty socket the server does not slow down logins that
    // follow a failed one; tests fail logins on purpose.
    conf += QStringLiteral("service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n");
    if (!m_asRoot)
        conf += QStringLiteral("  chroot =\n");
    conf += QStringLiteral("}\n");

    QSaveFile file(path(QStringLiteral("dovecot.conf")));
    // QSaveFile writes the whole config or nothing, so a failed write leaves no truncated
    // dovecot.conf behind.
    if (!file.open(QIODevice::WriteOnly) || file.write(conf.toUtf8()) < 0 || !file.commit())
        return fail(QLatin1String("cannot write the config: ") + file.errorString());
    return true;
}

bool DovecotServer::writePasswd(const QString &user, const QString &password, const QString &scheme)
{
    // The hash defaults to a {PLAIN} entry, which needs no tool.
    QByteArray hash = "{PLAIN}" + password.toUtf8();
    // An empty scheme means SCRAM-SHA-256 when m_scram is on and {PLAIN} otherwise. Any named
    // scheme always goes through doveadm.
    const QString hashScheme = scheme.isEmpty() && m_scram ? QStringLiteral("SCRAM-SHA-256") : scheme;
    if (!hashScheme.isEmpty()) {
        // The server's own tool makes the hash, as an administrator would.
        QProcess doveadm;
        doveadm.start(QStringLiteral("doveadm"),
            { QStringLiteral("pw"), QStringLiteral("-s"), hashScheme, QStringLiteral("-p"), password });
        if (!doveadm.waitForFinished(20000) || doveadm.exitCode() != 0)
            return fail(QLatin1String("doveadm pw failed: ")
                + QString::fromLocal8Bit(doveadm.readAllStandardError()));
        hash = doveadm.readAllStandardOutput().trimmed();
        // For SCRAM-SHA-256 the output must begin with {SCRAM-SHA-256}; any other output counts as
        // a failed run.
        if (!hash.startsWith('{' + hashScheme.toUtf8() + '}'))
            return fail(QLatin1String("doveadm pw gave no ") + hashScheme + QLatin1String(" hash"));
    }
    // The name and hash are followed by six empty passwd-file fields, for example
    // alice:{PLAIN}secret::::::.
    const QByteArray text = user.toUtf8() + ':' + hash + "::::::\n";
    // Written whole and moved into place, so the auth process never reads
    // half a file.
    QSaveFile file(path(QStringLiteral("passwd.d/")) + user);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) < 0 || !file.commit())
        return fail(QLatin1String("cannot write the passwd file: ") + file.errorString());
    // The file is also readable by others, so the server can read it whichever user its auth
    // process runs as.
    QFile::setPermissions(
        file.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    return true;
}

bool DovecotServer::waitUntilReady()
{
    QElapsedTimer clock;
    clock.start();
    // A connect alone does not count as ready: a greeting line has to arrive and start with the
    // protocol's OK.
    while (clock.elapsed() < StartTimeoutMs) {
        if (m_process.state() == QProcess::NotRunning)
            return fail(QStringLiteral("dovecot exited with code %1").arg(m_process.exitCode()));
        QTcpSocket probe;
        probe.connectToHost(serverHost(), m_port);
        if (probe.waitForConnected(1000)) {
            QByteArray greeting;
            // Reads until a whole line arrives or two seconds pass without data.
            while (!greeting.contains('\n') && probe.waitForReadyRead(2000))
                greeting += probe.readAll();
            const bool imap = m_protocol == Protocol::Imap;
            if (greeting.startsWith(imap ? "* OK" : "+OK")) {
                // The probe ends its session with the protocol's own command before it
                // disconnects.
                probe.write(imap ? "a LOGOUT\r\n" : "QUIT\r\n");
                probe.waitForBytesWritten(1000);
                probe.disconnectFromHost();
                return true;
            }
            // A non-OK greeting ends the wait at once. An empty one, such as a connection closed
            // before any bytes, falls through to another try.
            if (!greeting.isEmpty())
                return fail(QLatin1String("unexpected greeting: ") + QString::fromLatin1(greeting));
        }
        // Not listening yet: wait a little, but end at once if it died.
        m_process.waitForFinished(50);
    }
    return fail(
        QStringLiteral("dovecot did not answer on port %1 within %2 ms").arg(m_port).arg(StartTimeoutMs));
}

void DovecotServer::stop()
{
    // Aborting discards queued data on both sides. The sockets are then deleted here rather than
    // later with their parent, before the links that point at them go away.
    for (const auto &link : m_links) {
        if (link->client)
            link->client->abort();
        if (link->upstream)
            link->upstream->abort();
        delete link->client.data();
        delete link->upstream.data();
    }
    m_links.clear();
    // The listeners close before the server goes, so no new link forms while it shuts down.
    m_proxy.close();
    m_proxyTls.close();
    endProcess();
    // Resetting m_dir removes the temporary folder together with its mail, config and log.
    m_dir.reset();
}

void DovecotServer::endProcess()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // The master takes its children down; its pid file can outlive the
    // signal for a moment, so wait for the process itself.
    m_process.terminate();
    if (!m_process.waitForFinished(StopTimeoutMs)) {
        m_process.kill();
        m_process.waitForFinished(StopTimeoutMs);
    }
}

bool DovecotServer::launch()
{
    // -F keeps the master in the foreground, so QProcess tracks the master itself.
    m_process.start(
        DovecotBinary, { QStringLiteral("-F"), QStringLiteral("-c"), path(QStringLiteral("dovecot.conf")) });
    if (!m_process.waitForStarted(StartTimeoutMs))
        return fail(QLatin1String("dovecot did not start: ") + m_process.errorString());
    return waitUntilReady();
}

bool DovecotServer::restart()
{
    // The folder, config, ports, users and messages are kept, and only the process is replaced;
    // proxy links and listeners are left as they are.
    if (!m_dir)
        return fail(QStringLiteral("restart before start"));
    endProcess();
    return launch();
}

int DovecotServer::scramIterations(const QString &user) const
{
    QFile file(path(QStringLiteral("passwd.d/")) + user);
    // Returns 0 when there is no folder, no file for the user, or no SCRAM hash in it.
    if (!m_dir || !file.open(QIODevice::ReadOnly))
        return 0;
    // "user:{SCRAM-SHA-256}iterations,salt,stored key,server key::::::"
    const QByteArray line = file.readLine();
    const qsizetype at = line.indexOf("{SCRAM-SHA-256}");
    if (at < 0)
        return 0;
    // 15 is the length of "{SCRAM-SHA-256}". A line holding "{SCRAM-SHA-256}4096,salt,..." gives
    // 4096.
    const QByteArray rest = line.mid(at + 15);
    return rest.left(rest.indexOf(',')).toInt();
}

bool DovecotServer::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

bool DovecotServer::addUser(const QString &user, const QString &password, const QString &scheme)
{
    if (!m_dir)
        return fail(QStringLiteral("the server is not started"));
    // The name becomes a file name; the server rereads a changed file only
    // once a second, so a user is added once.
    if (user.isEmpty() || user.contains(u'/') || user.startsWith(u'.') || QFileInfo::exists(mailDir(user)))
        return fail(QLatin1String("bad or existing user name: ") + user);
    // The folder must not exist yet; new, cur and tmp form the maildir.
    const QString dir = mailDir(user);
    for (const char *sub : { "new", "cur", "tmp" }) {
        if (!QDir(dir).mkpath(QLatin1String(sub)))
            return fail(QLatin1String("cannot create the maildir ") + dir);
    }
    // Under root, all four folders are handed to the server's user.
    for (const QString &file :
        { dir, dir + QLatin1String("/new"), dir + QLatin1String("/cur"), dir + QLatin1String("/tmp") }) {
        if (!giveToServer(file))
            return fail(QLatin1String("cannot hand over ") + file);
    }
    // The passwd file is written last, so a login can only succeed once the maildir exists.
    return writePasswd(user, password, scheme);
}

bool DovecotServer::addMessage(const QString &user, const QByteArray &raw, const QByteArray &flags)
{
    if (!m_dir || !QFileInfo(mailDir(user)).isDir())
        return fail(QLatin1String("no such user: ") + user);
    // The server numbers new mail by the time in its file name: a rising,
    // fixed-width stamp keeps the order of adding.
    ++m_serial;
    // The third message is named 1000000003.M3P<pid>Q3.mailvane. The leading number keeps the same
    // ten-digit width, so sorting by name keeps the order of adding.
    const QString name = QStringLiteral("%1.M%2P%3Q%4.mailvane")
                             .arg(1000000000 + m_serial)
                             .arg(m_serial)
                             .arg(QCoreApplication::applicationPid())
                             .arg(m_serial);
    // Written in tmp and moved into new, so the server never sees half of it.
    const QString temp = mailDir(user) + QLatin1String("/tmp/") + name;
    QFile file(temp);
    if (!file.open(QIODevice::WriteOnly) || file.write(raw) != raw.size())
        return fail(QLatin1String("cannot write ") + temp);
    file.close();
    // A message with flags goes straight to cur with the maildir info suffix, so flags "S" gives
    // name:2,S. Without flags it goes to new as unseen mail.
    const QString target = flags.isEmpty()
        ? mailDir(user) + QLatin1String("/new/") + name
        : mailDir(user) + QLatin1String("/cur/") + name + QLatin1String(":2,") + QString::fromLatin1(flags);
    if (!giveToServer(temp) || !QFile::rename(temp, target))
        return fail(QLatin1String("cannot deliver ") + temp);
    return true;
}

bool DovecotServer::setKeywords(const QString &user, const QStringList &keywords)
{
    if (!m_dir || !QFileInfo(mailDir(user)).isDir())
        return fail(QLatin1String("no such user: ") + user);
    // Maildir stores keywords as the 26 lowercase letters. Line i of dovecot-keywords names the
    // keyword for the i-th letter, counting from a.
    if (keywords.size() > 26)
        return fail(QStringLiteral("a maildir names at most 26 keywords"));
    QByteArray text;
    // {"$Junk", "work"} gives "0 $Junk\n1 work\n".
    for (qsizetype i = 0; i < keywords.size(); ++i)
        text += QByteArray::number(i) + ' ' + keywords.at(i).toUtf8() + '\n';
    const QString path = mailDir(user) + QLatin1String("/dovecot-keywords");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return fail(QLatin1String("cannot write ") + path);
    file.close();
    if (!giveToServer(path))
        return fail(QLatin1String("cannot hand over ") + path);
    return true;
}

QList<QByteArray> DovecotServer::messages(const QString &user) const
{
    QList<QPair<QString, QString>> files; // name, full path
    for (const char *sub : { "new", "cur" }) {
        const QDir dir(mailDir(user) + QLatin1Char('/') + QLatin1String(sub));
        for (const QString &name : dir.entryList(QDir::Files))
            files.append({ name, dir.filePath(name) });
    }
    // Sorting by file name puts messages in the order addMessage() gave them, whether they sit in
    // new or cur.
    std::sort(files.begin(), files.end());
    QList<QByteArray> result;
    for (const auto &[name, full] : std::as_const(files)) {
        QFile file(full);
        // A file the server renamed meanwhile is read again under its new name
        // by the next call; tests wait with QTRY_ for a settled state.
        if (file.open(QIODevice::ReadOnly))
            result.append(file.readAll());
    }
    return result;
}

qsizetype DovecotServer::messageCount(const QString &user) const
{
    // Reads every message in full just to count them.
    return messages(user).size();
}

QString DovecotServer::logText() const
{
    QFile file(path(QStringLiteral("dovecot.log")));
    if (!m_dir || !file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(file.readAll());
}

QString DovecotServer::diagnostics()
{
    QString text;
    const QString log = logText();
    if (!log.isEmpty())
        text += QLatin1String("--- dovecot log:\n") + log.right(6000);
    // m_output keeps everything read so far, because readAll() empties the process buffer.
    m_output += m_process.readAll();
    if (!m_output.isEmpty())
        text += QLatin1String("--- dovecot output:\n") + QString::fromLocal8Bit(m_output).right(4000);
    // dovecot -n prints the configuration as the server parsed it, which helps place a config
    // error.
    if (m_dir && QFile::exists(path(QStringLiteral("dovecot.conf")))) {
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(DovecotBinary,
            { QStringLiteral("-n"), QStringLiteral("-c"), path(QStringLiteral("dovecot.conf")) });
        if (check.waitForFinished(10000))
            text += QLatin1String("--- dovecot -n:\n") + QString::fromLocal8Bit(check.readAll());
    }
    return text;
}

void DovecotServer::resetProxy()
{
    // Clears only the recorded lines and the silence trigger; existing links and their silent
    // flags stay.
    m_clientLines.clear();
    m_silentAfter.clear();
}

int DovecotServer::openConnections() const
{
    // Links leave m_links only in stop(), so this counts the links whose client has not yet gone.
    return int(
        std::count_if(m_links.begin(), m_links.end(), [](const auto &link) { return !link->clientGone; }));
}

void DovecotServer::acceptClient(bool implicitTls)
{
    TlsReadyServer &proxy = implicitTls ? m_proxyTls : m_proxy;
    // Drains every pending connection, since one signal may announce several.
    while (QTcpSocket *client = proxy.nextPendingConnection()) {
        auto owned = std::make_unique<Link>();
        Link *link = owned.get();
        // m_links owns each Link. The lambdas below keep the raw pointer, which stays valid until
        // stop() deletes the sockets and clears the list.
        m_links.push_back(std::move(owned));
        link->client = client;
        // Only a socket that may have to speak TLS is one that can.
        if (tlsEnabled()) {
            auto *secure = new QSslSocket(this);
            // The proxy's own link to the server it runs: nothing to check.
            secure->setPeerVerifyMode(QSslSocket::VerifyNone);
            link->upstream = secure;
        } else {
            link->upstream = new QTcpSocket(this);
        }
        client->setParent(this);

        connect(client, &QTcpSocket::readyRead, this, [this, link] { fromClient(link); });
        connect(client, &QTcpSocket::disconnected, this, [this, link] { dropLink(link); });
        connect(client, &QTcpSocket::errorOccurred, this, [this, link] {
            // A client error drops the link only once the client is no longer connected.
            if (link->client && link->client->state() != QAbstractSocket::ConnectedState)
                dropLink(link);
        });
        QTcpSocket *upstream = link->upstream;
        // Bytes that arrived before the upstream connected are sent as soon as it connects.
        connect(upstream, &QTcpSocket::connected, this, [link] {
            link->upstream->write(link->toServer);
            link->toServer.clear();
        });
        connect(upstream, &QTcpSocket::readyRead, this, [this, link] { fromServer(link); });
        // When the server hangs up, the client side closes gracefully after its queued data.
        connect(upstream, &QTcpSocket::disconnected, this, [link] {
            if (link->client)
                link->client->disconnectFromHost();
        });
        // A server that cannot be reached hangs up on the client too.
        connect(upstream, &QTcpSocket::errorOccurred, this, [link] {
            if (link->client && link->upstream
                && link->upstream->state() == QAbstractSocket::UnconnectedState)
                link->client->disconnectFromHost();
        });
        // For implicit TLS, the proxy answers the client's handshake with the test certificate and
        // opens a TLS connection of its own to the server's TLS port.
        if (implicitTls) {
            serveTls(client);
            static_cast<QSslSocket *>(upstream)->connectToHostEncrypted(serverHost(), m_tlsPort);
        } else {
            upstream->connectToHost(serverHost(), m_port);
        }
        // Bytes may have come with the connection already.
        fromClient(link);
    }
}

void DovecotServer::fromClient(Link *link)
{
    if (!link->client)
        return;
    const QByteArray data = link->client->readAll();
    if (data.isEmpty())
        return;
    // The raw bytes are forwarded unchanged, while a copy is split into CRLF lines for recording.
    // A line cut between reads waits in partialLine until the rest arrives.
    link->partialLine += data;
    qsizetype end;
    while ((end = link->partialLine.indexOf("\r\n")) >= 0) {
        const QString line = QString::fromLatin1(link->partialLine.left(end));
        link->partialLine.remove(0, end + 2);
        m_clientLines.append(line);
        const auto *secure = qobject_cast<QSslSocket *>(link->client.data());
        // Only STLS sent on a TLS-capable client that is still plain is watched for, and the
        // compare ignores case.
        if (secure && !secure->isEncrypted() && line.compare(QLatin1String("STLS"), Qt::CaseInsensitive) == 0)
            link->stlsAsked = true;
        // Silence first, so no reply to this very line gets through.
        if (!m_silentAfter.isEmpty() && line == m_silentAfter)
            link->silent = true;
        emit clientLine(line);
    }
    // Bytes that arrive before the upstream connects wait in toServer.
    if (link->upstream && link->upstream->state() == QAbstractSocket::ConnectedState)
        link->upstream->write(data);
    else
        link->toServer += data;
}

void DovecotServer::fromServer(Link *link)
{
    if (!link->upstream)
        return;
    QByteArray data = link->upstream->readAll();
    // While an STLS reply is pending, server bytes collect until one whole reply line is there.
    if (link->stlsAsked) {
        // The reply to STLS decides whether both sides turn to TLS.
        link->stlsReply += data;
        const qsizetype end = link->stlsReply.indexOf("\r\n");
        if (end < 0)
            return;
        // The reply line reaches the client in plain text first. Encryption then starts on both
        // sides after +OK; any other reply leaves both sides plain and passes the remaining bytes
        // on.
        const QByteArray reply = link->stlsReply.left(end + 2);
        data = link->stlsReply.mid(end + 2);
        link->stlsReply.clear();
        link->stlsAsked = false;
        passToClient(link, reply);
        if (reply.startsWith("+OK")) {
            startTlsBothWays(link);
            return;
        }
    }
    passToClient(link, data);
}

void DovecotServer::passToClient(Link *link, const QByteArray &data)
{
    // A silent link swallows server bytes, and a client that is no longer connected gets nothing.
    if (!data.isEmpty() && !link->silent && link->client
        && link->client->state() == QAbstractSocket::ConnectedState)
        link->client->write(data);
}

void DovecotServer::serveTls(QTcpSocket *client) const
{
    auto *socket = qobject_cast<QSslSocket *>(client);
    if (!socket)
        return;
    // Uses the first certificate in the file and tries the key first as EC, then as RSA.
    socket->setLocalCertificate(QSslCertificate::fromPath(m_tlsCert).value(0));
    QFile keyFile(m_tlsKey);
    const QByteArray keyPem = keyFile.open(QIODevice::ReadOnly) ? keyFile.readAll() : QByteArray();
    QSslKey key(keyPem, QSsl::Ec);
    if (key.isNull())
        key = QSslKey(keyPem, QSsl::Rsa);
    socket->setPrivateKey(key);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->startServerEncryption();
}

void DovecotServer::startTlsBothWays(Link *link)
{
    if (!link->client || !link->upstream)
        return;
    // The go-ahead leaves in plaintext; whatever the client sends next is
    // its handshake.
    auto *upstream = qobject_cast<QSslSocket *>(link->upstream.data());
    if (!upstream)
        return;
    // flush() pushes the +OK out before the socket starts its server handshake.
    link->client->flush();
    serveTls(link->client);
    // The upstream turns to TLS with the server on the same connection.
    upstream->startClientEncryption();
}

void DovecotServer::dropLink(Link *link)
{
    // Both the disconnected and the errorOccurred handler may call this; the flag makes every call
    // after the first do nothing.
    if (link->clientGone)
        return;
    // The client's last bytes are read and recorded before the link counts as gone.
    fromClient(link);
    link->clientGone = true;
    if (link->upstream) {
        // A connected upstream closes after its queued data; an upstream that is still connecting
        // is aborted.
        if (link->upstream->state() == QAbstractSocket::ConnectedState)
            link->upstream->disconnectFromHost(); // after what is still queued
        else
            link->upstream->abort();
    }
}
