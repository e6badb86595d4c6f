#pragma once

#include <QProcess>
#include <QString>

/// A program a test fixture runs beside the test: it dies with the test
/// process, and its error output goes into the message of a failed start.
class ChildService
{
public:
    ChildService();
    virtual ~ChildService() = default;
    ChildService(const ChildService &) = delete;
    ChildService &operator=(const ChildService &) = delete;

    virtual void stop() = 0;
    QString errorString() const { return m_error; }

protected:
    /// Keeps `why` with the end of the program's error output, stops it and
    /// returns false.
    bool fail(const QString &why);

    QProcess m_process;
    QString m_error;
};
