#pragma once
// Installing a verified package: a script that outlives the program waits (bounded) for the
// program's own process to end, ends what still runs of our executables (program, guard, core, by
// their exact paths), unpacks the package, copies it over the installation, starts the new version
// and removes its own traces. It refuses to touch a folder that does not hold our installation. On
// Windows a batch file ("update.bat", run hidden by cmd); on Linux a shell script ("update.sh", run
// by /bin/sh).
//
// The script reaches PowerShell only through environment variables (APPDIR, EXE, LOG, OVPID): no
// path is ever part of PowerShell text, and in the batch file each path sits inside one quoted "set".
//
// Threading: any thread (the launcher hook is for tests, set before use).
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>

#include "common/result.h"

namespace orvane::updater {

struct ScriptPaths {
  QString app_dir;  // the installation folder
  QString exe;      // the executable inside it
  QString zip;      // the verified package
  QString stage;    // the extraction folder
  QString log;      // the script's log
  qint64 pid = 0;   // the program's own process, waited for before anything is ended
};

// The seconds the script waits for the program's own process to end before it ends anything.
inline constexpr int PROGRAM_EXIT_WAIT_S = 60;

// The paths for installing `package` over the running installation: the update folder's "stage"
// and "update.log", the installation folder and the running executable's name in it, our process.
ScriptPaths script_paths(const QString& package);

// Whether the installation folder holds our layout: the executable and the "assets" folder beside
// it. Anything else (a program run from a downloads folder) is never updated in place.
Status check_layout(const ScriptPaths& paths);

// The Windows script, line by line (native separators); its "chcp" names `code_page`, the one its
// bytes are written in.
QStringList windows_script_lines(const ScriptPaths& paths, unsigned code_page);
// Its bytes: the lines joined and ended with CR LF, in the ANSI code page; as UTF-8 (code page
// 65001) when a character has no form there.
QByteArray windows_script_bytes(const ScriptPaths& paths);

// The Linux script (UTF-8, LF line ends).
QByteArray posix_script(const ScriptPaths& paths);

// The hand-over in two steps, so that the program can stop its core and release the system proxy
// in between. prepare_update checks the update folder, the installation's layout and the package at
// rest against `sha256`, then writes the script (mode 0600, never through a link) and returns its
// path. start_update starts it detached. Either fails with a reason.
Result<QString> prepare_update(const QString& package, const QString& sha256);
Status start_update(const QString& script);
// Both at once; the caller then quits at once.
Result<QString> apply_update(const QString& package, const QString& sha256);

// Starts a written script; the default is the platform's detached start.
using ScriptLauncher = std::function<bool(const std::string& script, std::string* error)>;
// Tests only: replace the process start (empty: the real one again).
void _set_script_launcher_for_tests(ScriptLauncher launcher);

}  // namespace orvane::updater
