#pragma once

#include <QString>
#include <QStringList>

/// A home of its own for a test program, so that a test run by hand never
/// reads or writes the user's settings, state or keyring and never reaches
/// the user's session or system bus.
///
/// setUp() must run before QCoreApplication and before anything reads a
/// setting: MAILVANE_PRIVATE_HOME() at file scope of the test's source does
/// it during static initialisation, before main().
namespace PrivateHome {

/// Points HOME, XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_DATA_HOME,
/// XDG_CACHE_HOME and XDG_RUNTIME_DIR (mode 0700) into a fresh temporary
/// folder, and both D-Bus addresses at a socket there that nobody listens
/// on. Ends the program when that cannot be done. Returns true.
bool setUp();
/// The temporary folder; empty before setUp().
QString root();
/// Empty when the variables above and `paths` all lie inside root() and
/// the runtime folder is private; otherwise what is wrong.
QString problem(const QStringList &paths = {});

} // namespace PrivateHome

#define MAILVANE_PRIVATE_HOME()                                                                              \
    namespace {                                                                                              \
    const bool mailvanePrivateHomeSet = PrivateHome::setUp();                                                \
    }
