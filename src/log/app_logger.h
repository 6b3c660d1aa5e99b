#pragma once
// The event log: one file of the program's own events per day ("logs/ov-{date}.log" in the data
// folder), a ring buffer of the latest 2000 entries, and listeners that see each new entry. It
// also names the daily core log files, reads the logs back, exports them and deletes old ones.
//
// Threads: every function is callable from any thread. One lock guards the file append and the
// ring buffer, so lines of concurrent writers never interleave and the buffer order is the file
// order. Listeners run on the writing thread, after the lock is released; a listener that updates
// the user interface hands the entry to the UI thread itself (a queued signal).
//
// One entry, one line: control characters in a message (line breaks above all) are replaced by
// visible stand-ins (see one_line), so no text from outside (node names, server messages, core
// output) can start a line of its own or fake an entry.
//
// Privacy: the logs folder is private to the user (0700 on POSIX), and so is every file written
// into it (0600).
//
// Secrets: the log writes what it is given. Callers must not pass subscription URLs with their
// query or user-info (they carry access tokens), node passwords or other secrets.
#include <QDate>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvane::app_logger {

// The level names, in order, and their display names.
inline const QStringList LEVELS = {QStringLiteral("DEBUG"), QStringLiteral("INFO"), QStringLiteral("OK"),
                                   QStringLiteral("WARN"), QStringLiteral("ERROR")};
QString level_cn(const QString& level);  // "调试", "信息", "成功", "警告", "错误"; "" for others

struct Entry {
  QString time;  // "yyyy-MM-dd HH:mm:ss", local time
  QString level;
  QString message;
  bool operator==(const Entry&) const = default;
};

// A set of level names; std::nullopt means every level.
using Levels = std::optional<QStringList>;

// The logs folder inside the data folder, created if missing.
QString logs_dir();
// "ov-{date}.log" / "core-{date}.log" in the logs folder; without a date, today's.
QString app_log_path(std::optional<QDate> date = std::nullopt);
QString core_log_path(std::optional<QDate> date = std::nullopt);

// `message` as it goes into an entry: every control character replaced by a visible stand-in, so
// the entry stays one line. C0 controls other than tab become their Unicode control pictures
// (LF "␊" U+240A, CR "␍" U+240D, ESC "␛" U+241B, …: U+2400 plus the code), DEL becomes "␡"
// (U+2421), the line separators NEL, U+2028 and U+2029 become "␤" (U+2424) and the other C1
// controls U+FFFD. A tab stays: it cannot break a line.
QString one_line(const QString& message);

// Adds one entry, its message made one_line. The level is upper-cased; empty or unknown levels
// become INFO. Never fails: a line the file cannot take still reaches the ring buffer and the
// listeners.
void write(const QString& level, const QString& message);
void debug(const QString& message);
void info(const QString& message);
void ok(const QString& message);
void warn(const QString& message);
void error(const QString& message);
// The same for UTF-8 text from code that works in std::string.
void write(std::string_view level, std::string_view message);
inline void write(const char* level, const char* message) { write(std::string_view(level), std::string_view(message)); }
inline void debug(std::string_view message) { write(std::string_view("DEBUG"), message); }
inline void info(std::string_view message) { write(std::string_view("INFO"), message); }
inline void ok(std::string_view message) { write(std::string_view("OK"), message); }
inline void warn(std::string_view message) { write(std::string_view("WARN"), message); }
inline void error(std::string_view message) { write(std::string_view("ERROR"), message); }
inline void debug(const char* message) { debug(std::string_view(message)); }
inline void info(const char* message) { info(std::string_view(message)); }
inline void ok(const char* message) { ok(std::string_view(message)); }
inline void warn(const char* message) { warn(std::string_view(message)); }
inline void error(const char* message) { error(std::string_view(message)); }

// Listeners get (time, level, message). Each key is registered at most once: adding a key that
// is present changes nothing. A listener that throws is ignored. remove_listener does not wait
// for a call that another thread has already begun, so what a listener touches must outlive it.
using Listener = std::function<void(const QString& time, const QString& level, const QString& message)>;
void add_listener(const void* key, Listener listener);
void remove_listener(const void* key);

// The ring buffer's entries, oldest first, optionally only those of the given levels.
std::vector<Entry> recent_buffer(const Levels& levels = std::nullopt);

// The entries of the application logs of the last `days` days (today included), oldest first.
std::vector<Entry> read_app(int days = 1, const Levels& levels = std::nullopt);

// Writes the export file of the last `days` days of both logs to `dest` and returns its path.
// The file is put together in full first and then replaces `dest` in one step, so a failure
// leaves `dest` as it was. Refuses a `dest` that is one of the log files (the same file by any
// name or link), which would be lost otherwise. Fails when an application log of the period
// cannot be read or `dest` cannot be written; the error text is for the user. `line_filter`, when
// given, rewrites every line of the logs on its way into the file (the redaction of secrets).
using LineFilter = std::function<QString(const QString& line)>;
Result<QString> export_logs(int days, const QString& dest, const LineFilter& line_filter = {});

// Deletes dated log files older than today minus keep_days; returns how many went.
int cleanup(int keep_days);
// The automatic clean-up: keep_days <= 0 keeps everything. Never fails (0 on any failure).
int startup_cleanup(int keep_days = 7);

// One application log line read back, or nothing when the line is not an entry.
std::optional<Entry> _parse_line(const QString& line);
// The existing "{prefix}-{date}.log" files of the last `days` days, oldest first.
QStringList _list_date_files(const QString& prefix, int days);
// Empties the ring buffer (tests).
void _clear_buffer();

}  // namespace orvane::app_logger
