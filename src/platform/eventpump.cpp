/*
 * pump() waits for events then delivers them, pumpPending() only delivers what is queued;
 * instance() returns one static QtEventPump.
 */
#include "eventpump.h"

#include <QCoreApplication>
#include <QEventLoop>

void QtEventPump::pump()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void QtEventPump::pumpPending()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

EventPump &EventPump::instance()
{
    static QtEventPump pump;
    return pump;
}
