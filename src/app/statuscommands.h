#pragma once

#include "statusbus.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

/// The command line's questions to the running program (--status, --watch,
/// --check). Each needs only a QCoreApplication: no display, no window, and
/// never the single instance.
namespace StatusCommands {

/// {"total":N,"new":M,"accounts":[{"index":…,"name":…,"protocol":…,
/// "count":…,"new":…,"state":…,"lastChecked":…,"error":…}]} on one line,
/// without the line end; keys in this order.
QByteArray statusJson(const QList<BusAccount> &accounts);
/// The same with `"quiet":true,"quietUntil":…` (or `"quiet":false`) after
/// the accounts, when the program said whether it is quiet.
QByteArray statusJson(const QList<BusAccount> &accounts, const std::optional<QString> &quietUntil);

/// --status: prints the object once. 0, or 1 when no program answers.
int printStatus();
/// --watch: prints the object now and after every change, one flushed line
/// each, until the program goes away; then 1. Runs the event loop.
int watchStatus();
/// --check: asks the running program to check now. 0, or 1 when no program
/// answers.
int requestCheck();

} // namespace StatusCommands
