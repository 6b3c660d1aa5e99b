#include "update/update_script.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/script_launch.h"
#include "update/updater.h"

namespace orvane::updater {

namespace {

QMutex g_launcher_mutex;
ScriptLauncher g_launcher;  // guarded by g_launcher_mutex

// A path for a batch "set": native separators, no trailing separator (a quoted path ending in "\"
// would swallow the closing quote in robocopy's argument parsing), and "%" doubled so that cmd
// does not read it as the start of a variable.
QString batch_value(const QString& path, bool folder) {
  QString p = QDir::toNativeSeparators(path);
  if (folder) {
    while (p.size() > 3 && p.endsWith(QLatin1Char('\\'))) p.chop(1);
    if (p.size() == 3 && p.endsWith(QLatin1String(":\\"))) p += QLatin1Char('.');  // "D:\." for a drive root
  }
  return p.replace(QLatin1Char('%'), QStringLiteral("%%"));
}

QString batch_set(const char* name, const QString& value) {
  return QStringLiteral("set \"%1=%2\"").arg(QLatin1String(name), value);
}

// A value in single quotes for /bin/sh.
QString sh_quote(const QString& text) {
  QString out = text;
  out.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
  return QLatin1Char('\'') + out + QLatin1Char('\'');
}

}  // namespace

ScriptPaths script_paths(const QString& package) {
  const QDir dir(update_dir());
  const QDir app(app_dir());
  QString exe_name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  if (exe_name.isEmpty()) exe_name = APP_EXE_NAME;
  return ScriptPaths{app.absolutePath(),
                     app.filePath(exe_name),
                     QFileInfo(package).absoluteFilePath(),
                     dir.filePath(QStringLiteral("stage")),
                     dir.filePath(QStringLiteral("update.log")),
                     QCoreApplication::applicationPid()};
}

Status check_layout(const ScriptPaths& paths) {
  const QFileInfo exe(paths.exe);
  const QFileInfo assets(QDir(paths.app_dir).filePath(QStringLiteral("assets")));
  if (exe.isFile() && !exe.isSymLink() && assets.isDir()) return {};
  return fail("程序所在的文件夹不是完整的安装（" + QDir::toNativeSeparators(paths.app_dir).toStdString() +
              " 中缺少程序文件或 assets 文件夹），无法自动更新，请手动下载新版本");
}

QStringList windows_script_lines(const ScriptPaths& paths, unsigned code_page) {
  // The program's own process first: it is quitting (core stopped, system proxy released) and is
  // given time to finish. A process id that now belongs to another program only delays.
  const QString ps_wait =
      QStringLiteral(
          "powershell -NoProfile -ExecutionPolicy Bypass -Command \""
          "$p=$null; if([int]$env:OVPID -gt 0){ $p=Get-Process -Id ([int]$env:OVPID) -ErrorAction SilentlyContinue }; "
          "if($p -and (-not $p.Path -or $p.Path -ieq $env:EXE)){ "
          "if(-not $p.WaitForExit(") +
      QString::number(PROGRAM_EXIT_WAIT_S * 1000) +
      QStringLiteral(
          ")){ Write-Output 'program still running' } }"
          "\" >> \"%LOG%\" 2>&1");
  // Then only our own executables, by their exact paths: the program (its guard is the same file)
  // and the core.
  const QString ps_kill = QStringLiteral(
      "powershell -NoProfile -ExecutionPolicy Bypass -Command \""
      "$t=@($env:EXE,(Join-Path $env:APPDIR 'core\\sing-box.exe'),(Join-Path $env:APPDIR 'sing-box.exe')) | "
      "ForEach-Object { [System.IO.Path]::GetFullPath($_) }; "
      "for($i=0;$i -lt 60;$i++){ "
      "$p=@(Get-CimInstance Win32_Process | Where-Object { $_.ExecutablePath -and "
      "($t -contains [System.IO.Path]::GetFullPath($_.ExecutablePath)) }); "
      "if($p.Count -eq 0){ break }; "
      "foreach($x in $p){ try { Stop-Process -Id $x.ProcessId -Force -ErrorAction Stop } catch {} }; "
      "Start-Sleep -Milliseconds 800 }"
      "\" >> \"%LOG%\" 2>&1");
  const QString ps_start = QStringLiteral(
      "powershell -NoProfile -ExecutionPolicy Bypass -Command \""
      "$ok=$false; "
      "for($i=0;$i -lt 8;$i++){ "
      "if(Test-Path -LiteralPath $env:EXE){ "
      "try { Start-Process -FilePath $env:EXE -WorkingDirectory $env:APPDIR -WindowStyle Normal -ErrorAction Stop; "
      "$ok=$true; break } catch { Write-Output $_.Exception.Message } }; "
      "Start-Sleep -Seconds 2 }; "
      "if(-not $ok){ $t=Get-Date -Format 'yyyy-MM-dd HH:mm:ss'; Write-Output ('RESTART FAILED '+$t); "
      "Add-Content -LiteralPath (Join-Path $env:APPDIR 'update-error.log') -Value ('restart failed '+$t) }"
      "\" >> \"%LOG%\" 2>&1");
  return {
      QStringLiteral("@echo off"),
      QStringLiteral("chcp %1 >nul").arg(code_page),
      QStringLiteral("title Orvane Update"),
      batch_set("APPDIR", batch_value(paths.app_dir, true)),
      batch_set("EXE", batch_value(paths.exe, false)),
      batch_set("ZIP", batch_value(paths.zip, false)),
      batch_set("STAGE", batch_value(paths.stage, true)),
      batch_set("LOG", batch_value(paths.log, false)),
      batch_set("OVPID", QString::number(paths.pid)),
      QStringLiteral("echo ==== update %date% %time% ==== > \"%LOG%\""),
      // Never install into a folder that is not ours.
      QStringLiteral("if not exist \"%EXE%\" goto refuse"),
      QStringLiteral("if not exist \"%APPDIR%\\assets\\\" goto refuse"),
      QStringLiteral("echo Waiting for the program to end..."),
      ps_wait,
      QStringLiteral("echo Closing old version..."),
      ps_kill,
      QStringLiteral("timeout /t 2 /nobreak >nul"),
      QStringLiteral("if exist \"%STAGE%\" rmdir /S /Q \"%STAGE%\""),
      QStringLiteral("mkdir \"%STAGE%\""),
      QStringLiteral("echo Extracting..."),
      QStringLiteral("tar -xf \"%ZIP%\" -C \"%STAGE%\" >> \"%LOG%\" 2>&1"),
      QStringLiteral("set \"SRC=\""),
      QStringLiteral("for /d %%D in (\"%STAGE%\\*\") do set \"SRC=%%~fD\""),
      QStringLiteral("if not defined SRC set \"SRC=%STAGE%\""),
      QStringLiteral("echo Installing..."),
      QStringLiteral("robocopy \"%SRC%\" \"%APPDIR%\" /E /IS /IT /R:2 /W:1 /NFL /NDL /NJH /NJS /NP >> \"%LOG%\" 2>&1"),
      QStringLiteral("echo Waiting for antivirus scan..."),
      QStringLiteral("timeout /t 3 /nobreak >nul"),
      QStringLiteral("echo Starting new version..."),
      ps_start,
      QStringLiteral("timeout /t 3 /nobreak >nul"),
      QStringLiteral("copy /Y \"%LOG%\" \"%APPDIR%\\update.log\" >nul 2>&1"),
      QStringLiteral("rmdir /S /Q \"%STAGE%\""),
      QStringLiteral("del /F /Q \"%ZIP%\""),
      QStringLiteral("(goto) 2>nul & del \"%~f0\""),
      QStringLiteral(":refuse"),
      QStringLiteral("echo REFUSED: not an installation of this program >> \"%LOG%\""),
      QStringLiteral("del /F /Q \"%ZIP%\""),
      QStringLiteral("(goto) 2>nul & del \"%~f0\""),
  };
}

QByteArray windows_script_bytes(const ScriptPaths& paths) {
  // The "chcp" line names the code page the bytes are really in: the ANSI one, or UTF-8 when a
  // character has no form there.
  const auto text = [&](unsigned code_page) {
    return (windows_script_lines(paths, code_page).join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8();
  };
  const QByteArray ansi_text = text(ansi_code_page());
  if (auto ansi = to_ansi_code_page(std::string_view(ansi_text.constData(), static_cast<size_t>(ansi_text.size()))))
    return QByteArray::fromStdString(*ansi);
  return text(65001);
}

QByteArray posix_script(const ScriptPaths& paths) {
  QString s;
  s += QStringLiteral("#!/bin/sh\n# Orvane update: installs the verified package and starts the new version.\n");
  s += QStringLiteral("APPDIR=") + sh_quote(QDir::cleanPath(paths.app_dir)) + QLatin1Char('\n');
  s += QStringLiteral("EXE=") + sh_quote(paths.exe) + QLatin1Char('\n');
  s += QStringLiteral("ZIP=") + sh_quote(paths.zip) + QLatin1Char('\n');
  s += QStringLiteral("STAGE=") + sh_quote(QDir::cleanPath(paths.stage)) + QLatin1Char('\n');
  s += QStringLiteral("LOG=") + sh_quote(paths.log) + QLatin1Char('\n');
  s += QStringLiteral("OVPID=") + QString::number(paths.pid) + QLatin1Char('\n');
  s += QStringLiteral("WAIT=") + QString::number(PROGRAM_EXIT_WAIT_S * 5) + QLatin1Char('\n');
  s += QStringLiteral(R"SH(now() { date '+%Y-%m-%d %H:%M:%S'; }
echo "==== update $(now) ====" > "$LOG"
# Never install into a folder that is not ours.
if [ ! -f "$EXE" ] || [ ! -d "$APPDIR/assets" ]; then
  echo "REFUSED: not an installation of this program" >> "$LOG"
  rm -f "$ZIP" "$0"
  exit 1
fi
echo "Waiting for the program to end..." >> "$LOG"
# The program's own process first (it is quitting: core stopped, system proxy released), while
# that id still runs our executable.
i=0
while [ "$i" -lt "$WAIT" ] && [ "$(readlink "/proc/$OVPID/exe" 2>/dev/null)" = "$EXE" ]; do
  sleep 0.2
  i=$((i + 1))
done
echo "Closing old version..." >> "$LOG"
# Only our own executables, by their exact paths: the program (its guard is the same file) and
# the core.
i=0
while [ "$i" -lt 60 ]; do
  found=
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in
      "$EXE"|"$APPDIR/core/sing-box"|"$APPDIR/sing-box") found=1; kill -9 "${p#/proc/}" 2>/dev/null ;;
    esac
  done
  [ -z "$found" ] && break
  sleep 0.8
  i=$((i + 1))
done
rm -rf "$STAGE"
mkdir -p "$STAGE"
echo "Extracting..." >> "$LOG"
if command -v unzip >/dev/null 2>&1; then
  unzip -q -o "$ZIP" -d "$STAGE" >> "$LOG" 2>&1
elif command -v bsdtar >/dev/null 2>&1; then
  bsdtar -xf "$ZIP" -C "$STAGE" >> "$LOG" 2>&1
else
  python3 -m zipfile -e "$ZIP" "$STAGE" >> "$LOG" 2>&1
fi
SRC=
for d in "$STAGE"/*; do
  [ -d "$d" ] && SRC=$d
done
[ -n "$SRC" ] || SRC=$STAGE
echo "Installing..." >> "$LOG"
# A complete new installation is built beside the old one (old files kept, package files over
# them) and swapped in by two renames; where that is impossible the package is copied in place.
NEW="$APPDIR.new.$$"
OLD="$APPDIR.old.$$"
rm -rf "$NEW"
if cp -a "$APPDIR" "$NEW" >> "$LOG" 2>&1 && cp -a "$SRC"/. "$NEW"/ >> "$LOG" 2>&1 &&
   mv "$APPDIR" "$OLD" >> "$LOG" 2>&1 && mv "$NEW" "$APPDIR" >> "$LOG" 2>&1; then
  rm -rf "$OLD"
else
  if [ ! -d "$APPDIR" ] && [ -d "$OLD" ]; then mv "$OLD" "$APPDIR"; fi
  rm -rf "$NEW"
  cp -a "$SRC"/. "$APPDIR"/ >> "$LOG" 2>&1
fi
echo "Starting new version..." >> "$LOG"
ok=
i=0
while [ "$i" -lt 8 ]; do
  if [ -x "$EXE" ]; then
    if (cd "$APPDIR" && "$EXE" < /dev/null > /dev/null 2>&1 &); then ok=1; break; fi
  fi
  sleep 2
  i=$((i + 1))
done
if [ -z "$ok" ]; then
  t=$(now)
  echo "RESTART FAILED $t" >> "$LOG"
  echo "restart failed $t" >> "$APPDIR/update-error.log"
fi
cp -f "$LOG" "$APPDIR/update.log" 2>/dev/null
rm -rf "$STAGE"
rm -f "$ZIP"
rm -f "$0"
)SH");
  return s.toUtf8();
}

Result<QString> prepare_update(const QString& package, const QString& sha256) {
  if (const Status dir = prepare_update_dir(); !dir) return Error{dir.error()};
  const ScriptPaths paths = script_paths(package);
  if (const Status layout = check_layout(paths); !layout) return Error{layout.error()};
  // The package again, as it lies on disk now, right before the script unpacks it.
  if (const Status verified = verify_package(paths.zip, sha256); !verified) return Error{verified.error()};
  const bool windows = QLatin1String(host_platform()) == QLatin1String("windows");
  const QString script =
      QDir(update_dir()).filePath(windows ? QStringLiteral("update.bat") : QStringLiteral("update.sh"));
  auto file = PrivateFile::create(std::filesystem::path(script.toStdU16String()));
  if (!file) return Error{file.error()};
  const QByteArray bytes = windows ? windows_script_bytes(paths) : posix_script(paths);
  if (Status written = file->write(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))); !written)
    return Error{written.error()};
  if (Status closed = file->close(); !closed) return Error{closed.error()};
  return script;
}

Status start_update(const QString& script) {
  ScriptLauncher launcher;
  {
    QMutexLocker lock(&g_launcher_mutex);
    launcher = g_launcher;
  }
  if (!launcher) launcher = [](const std::string& s, std::string* e) { return start_update_script(s, e); };
  std::string error;
  if (!launcher(QDir::toNativeSeparators(script).toStdString(), &error))
    return fail(error.empty() ? std::string("无法启动脚本") : error);
  return {};
}

Result<QString> apply_update(const QString& package, const QString& sha256) {
  auto script = prepare_update(package, sha256);
  if (!script) return script;
  if (Status started = start_update(*script); !started) return Error{started.error()};
  return script;
}

void _set_script_launcher_for_tests(ScriptLauncher launcher) {
  QMutexLocker lock(&g_launcher_mutex);
  g_launcher = std::move(launcher);
}

}  // namespace orvane::updater
