#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

/// An Xvfb server for a test that drives the built program on a real X
/// display: start() picks a free display number, display() names it for
/// DISPLAY. stop() (and the destructor) ends the server and waits for it.
class XvfbDisplay
{
public:
    XvfbDisplay() = default;
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay &) = delete;
    XvfbDisplay &operator=(const XvfbDisplay &) = delete;

    /// Starts Xvfb with a 1024x768x24 screen and `extraArguments`, and waits
    /// until it accepts clients. False if it cannot: `why` then says why.
    bool start(QString *why, const QStringList &extraArguments = {});
    void stop();

    /// ":N", for DISPLAY; empty until start() succeeds.
    QString display() const { return m_display; }
    /// What Xvfb wrote on its standard output while starting.
    QByteArray output() const { return m_output; }

private:
    QProcess m_process;
    QString m_display;
    QByteArray m_output;
};
