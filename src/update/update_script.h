#pragma once
// Installing a verified package: a script that outlives the program ends every process still
// running from the installation folder, unpacks the package, copies it over the installation,
// starts the new version and removes its own traces. On Windows a batch file in the ANSI code page
// ("update.bat", run hidden by cmd); on Linux a shell script ("update.sh", run by /bin/sh).
//
// The script reaches PowerShell only through environment variables (APPDIR, EXE, LOG): no path is
// ever part of PowerShell text, and in the batch file each path sits inside one quoted "set".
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
};

// The paths for installing `package` over the running installation: the update folder's "stage"
// and "update.log", the installation folder and the running executable's name in it.
ScriptPaths script_paths(const QString& package);

// The Windows script, line by line (native separators).
QStringList windows_script_lines(const ScriptPaths& paths);
// Its bytes: the lines joined and ended with CR LF, in the ANSI code page; as UTF-8 when a character
// has no form there.
QByteArray windows_script_bytes(const ScriptPaths& paths);

// The Linux script (UTF-8, LF line ends).
QByteArray posix_script(const ScriptPaths& paths);

// Writes the script for `package` into the update folder, starts it detached and returns its path;
// an error when it cannot be written or started. The caller then quits at once.
Result<QString> apply_update(const QString& package);

// Starts a written script; the default is the platform's detached start.
using ScriptLauncher =
    std::function<bool(const std::string& script, const std::string& working_dir, std::string* error)>;
// Tests only: replace the process start (empty: the real one again).
void _set_script_launcher_for_tests(ScriptLauncher launcher);

}  // namespace orvane::updater
