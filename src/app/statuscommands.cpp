/*
 * Command-line side of status: it asks the running program over StatusBusClient and writes compact
 * JSON to stdout, one status per line, or a message to stderr and exit code 1 when the program
 * cannot be reached. statusJson() builds the JSON by hand: totals, then one object per account;
 * its second overload adds the quiet fields to that object. watchStatus() keeps an event loop
 * running and prints a new line only when the status text differs from the last one printed.
 */
#include "statuscommands.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {

void appendString(QByteArray &out, const QString &text)
{
    QString escaped;
    escaped.reserve(text.size() + 2);
    escaped += u'"';
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'"' || u == u'\\') {
            escaped += u'\\';
            escaped += c;
        } else if (u < 0x20) {
            // Control characters a server sent must not break the line.
            escaped += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
        } else {
            escaped += c;
        }
    }
    escaped += u'"';
    // Whole, so that characters outside the BMP keep both their halves.
    out += escaped.toUtf8();
}

void appendKey(QByteArray &out, const char *key)
{
    out += '"';
    out += key;
    out += "\":";
}

void notRunning()
{
    const QByteArray text
        = QCoreApplication::translate("StatusCommands", "Mailvane is not running").toLocal8Bit() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
}

void printLine(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    // A status bar reads each line as it comes.
    std::fflush(stdout);
}

} // namespace

QByteArray StatusCommands::statusJson(const QList<BusAccount> &accounts)
{
    // Totals are summed over all accounts; "new" counts the accounts' newCount.
    uint total = 0;
    uint fresh = 0;
    for (const BusAccount &account : accounts) {
        total += account.count;
        fresh += account.newCount;
    }
    QByteArray out = "{\"total\":" + QByteArray::number(total) + ",\"new\":" + QByteArray::number(fresh)
        + ",\"accounts\":[";
    bool first = true;
    for (const BusAccount &account : accounts) {
        if (!first)
            out += ',';
        first = false;
        out += "{\"index\":" + QByteArray::number(account.index) + ',';
        appendKey(out, "name");
        appendString(out, account.name);
        out += ',';
        appendKey(out, "protocol");
        appendString(out, account.protocol);
        out += ",\"count\":" + QByteArray::number(account.count)
            + ",\"new\":" + QByteArray::number(account.newCount) + ',';
        appendKey(out, "state");
        appendString(out, account.state);
        out += ',';
        appendKey(out, "lastChecked");
        appendString(out, account.lastChecked);
        out += ',';
        appendKey(out, "error");
        appendString(out, account.error);
        out += '}';
    }
    out += "]}";
    return out;
}

QByteArray StatusCommands::statusJson(
    const QList<BusAccount> &accounts, const std::optional<QString> &quietUntil)
{
    QByteArray out = statusJson(accounts);
    if (!quietUntil)
        return out;
    // Drops the closing brace of the top object so that the quiet fields join it, e.g. "...]}"
    // becomes "...],"quiet":false}".
    out.chop(1);
    // An empty string means not quiet, and then no quietUntil key is written; with no value at all
    // neither key is written.
    out += quietUntil->isEmpty() ? ",\"quiet\":false" : ",\"quiet\":true,";
    if (!quietUntil->isEmpty()) {
        appendKey(out, "quietUntil");
        appendString(out, *quietUntil);
    }
    out += '}';
    return out;
}

int StatusCommands::printStatus()
{
    const StatusBusClient client;
    const std::optional<QList<BusAccount>> accounts = client.accounts();
    if (!accounts) {
        notRunning();
        return 1;
    }
    printLine(statusJson(*accounts, client.quietUntil()));
    return 0;
}

int StatusCommands::requestCheck()
{
    const StatusBusClient client;
    if (!client.checkNow()) {
        notRunning();
        return 1;
    }
    return 0;
}

int StatusCommands::watchStatus()
{
    StatusBusClient client;
    // Following starts before the first question, so no change falls
    // between the first line and the first signal.
    if (!client.follow()) {
        notRunning();
        return 1;
    }
    QByteArray last;
    // False when the program cannot be asked; a reply equal to the last printed line prints
    // nothing.
    const auto print = [&client, &last] {
        const std::optional<QList<BusAccount>> accounts = client.accounts();
        if (!accounts)
            return false;
        const QByteArray line = statusJson(*accounts, client.quietUntil());
        if (line != last) {
            last = line;
            printLine(line);
        }
        return true;
    };
    if (!print()) {
        notRunning();
        return 1;
    }
    // One question for the few signals a change raises together.
    QTimer ask;
    ask.setSingleShot(true);
    // Each change restarts this zero-interval timer, so a burst of signals leads to one question
    // once the loop is idle.
    ask.setInterval(0);
    QObject::connect(&ask, &QTimer::timeout, &client, [&print] {
        if (!print())
            QCoreApplication::exit(1);
    });
    QObject::connect(&client, &StatusBusClient::changed, &ask, qOverload<>(&QTimer::start));
    // The program going away ends the loop with code 1.
    QObject::connect(&client, &StatusBusClient::gone, &client, [] { QCoreApplication::exit(1); });
    QCoreApplication::exec();
    // Once the loop has ended, the "not running" message is written and 1 returned.
    notRunning();
    return 1;
}
