#pragma once

#include "statusbus.h"

#include <QByteArray>
#include <QList>

/// The command line's questions to the running program (--status, --watch,
/// --check). Each needs only a QCoreApplication: no display, no window, and
/// never the single instance.
namespace StatusCommands {

/// {"total":N,"new":M,"accounts":[{"index":…,"name":…,"protocol":…,
/// "count":…,"new":…,"state":…,"lastChecked":…,"error":…}]} on one line,
/// without the line end; keys in this order.
QByteArray statusJson(const QList<BusAccount> &accounts);

/// --status: prints the object once. 0, or 1 when no program answers.
int printStatus();
/// --watch: prints the object now and after every change, one flushed line
/// each, until the program goes away; then 1. Runs the event loop.
int watchStatus();
/// --check: asks the running program to check now. 0, or 1 when no program
/// answers.
int requestCheck();

} // namespace StatusCommands
