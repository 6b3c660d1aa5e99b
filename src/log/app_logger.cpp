#include "log/app_logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QStringDecoder>
#else
#include <QTextCodec>
#endif

#include "common/paths.h"
#include "platform/files.h"

namespace orvane::app_logger {
namespace {

constexpr size_t RING_SIZE = 2000;
const QString DATE_FORMAT = QStringLiteral("yyyy-MM-dd");
const QString TIME_FORMAT = QStringLiteral("yyyy-MM-dd HH:mm:ss");
const QString CRLF = QStringLiteral("\r\n");

struct Slot {
  const void* key;
  Listener fn;
  std::atomic<bool> active{true};
};
using SlotList = std::vector<std::shared_ptr<Slot>>;

struct State {
  std::mutex lock;  // the log lock: file append and ring buffer
  std::deque<Entry> buffer;
  std::mutex listeners_lock;  // guards the pointer below, never held while a listener runs
  std::shared_ptr<const SlotList> listeners = std::make_shared<const SlotList>();
};

// Never destroyed, so that threads still logging while the process ends find it intact.
State& _state() {
  static State* state = new State;
  return *state;
}

QString _date_text(const QDate& date) { return QLocale::c().toString(date, DATE_FORMAT); }

QString _normalise_level(const QString& level) {
  if (level.isEmpty()) return QStringLiteral("INFO");
  const QString upper = level.toUpper();
  return LEVELS.contains(upper) ? upper : QStringLiteral("INFO");
}

bool _wanted(const Levels& levels, const QString& level) { return !levels || levels->contains(level); }

// UTF-8 text with the bytes that are not valid UTF-8 dropped.
QString _decode_dropping_invalid(const QByteArray& bytes) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInvalidToNull);
  QString text = decoder.decode(bytes);
#else
  QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
  QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
#endif
  text.remove(QChar(u'\0'));
  return text;
}

// Reads a whole text file, or nothing when it cannot be read (error text in `error`).
std::optional<QString> _read_text(const QString& path, QString* error = nullptr) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    if (error) *error = QDir::toNativeSeparators(path) + QStringLiteral(": ") + file.errorString();
    return std::nullopt;
  }
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    if (error) *error = QDir::toNativeSeparators(path) + QStringLiteral(": ") + file.errorString();
    return std::nullopt;
  }
  return _decode_dropping_invalid(bytes);
}

// The lines of a text, without their line ends (CR LF or LF).
QStringList _lines(const QString& text) {
  QStringList lines = text.split(QLatin1Char('\n'));
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  for (QString& line : lines)
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
  return lines;
}

QString _dated_path(const QString& prefix, std::optional<QDate> date) {
  return logs_dir() + QLatin1Char('/') + prefix + QLatin1Char('-') + _date_text(date.value_or(QDate::currentDate())) +
         QStringLiteral(".log");
}

}  // namespace

QString level_cn(const QString& level) {
  static const QStringList names = {QStringLiteral("调试"), QStringLiteral("信息"), QStringLiteral("成功"),
                                    QStringLiteral("警告"), QStringLiteral("错误")};
  const qsizetype i = LEVELS.indexOf(level);
  return i < 0 ? QString() : names[i];
}

QString logs_dir() {
  const QString dir = app_dir() + QStringLiteral("/logs");
  (void)make_private_dir(path_from_qstring(dir));
  return dir;
}

QString one_line(const QString& message) {
  QString out = message;
  for (QChar& c : out) {
    const char16_t u = c.unicode();
    if (u < 0x20 && u != u'\t')
      c = QChar(static_cast<char16_t>(0x2400 + u));
    else if (u == 0x7F)
      c = QChar(u'\u2421');
    else if (u == 0x85 || u == 0x2028 || u == 0x2029)
      c = QChar(u'\u2424');
    else if (u >= 0x80 && u <= 0x9F)
      c = QChar(u'\uFFFD');
  }
  return out;
}

QString app_log_path(std::optional<QDate> date) { return _dated_path(QStringLiteral("ov"), date); }
QString core_log_path(std::optional<QDate> date) { return _dated_path(QStringLiteral("core"), date); }

void write(const QString& level_text, const QString& raw_message) {
  try {
    State& state = _state();
    const QString level = _normalise_level(level_text);
    const QString message = one_line(raw_message);
    QString time;
    {
      std::lock_guard lock(state.lock);
      // The time is taken under the lock, so times in the file never run backwards.
      const QDateTime now = QDateTime::currentDateTime();
      time = QLocale::c().toString(now, TIME_FORMAT);
      try {
        const QString line =
            QLatin1Char('[') + time + QStringLiteral("] [") + level + QStringLiteral("] ") + message + CRLF;
        const QByteArray bytes = line.toUtf8();
        (void)append_file(path_from_qstring(app_log_path(now.date())),
                          std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
      } catch (...) {
        // The line is lost on disk; the entry still reaches the buffer and the listeners.
      }
      state.buffer.push_back(Entry{time, level, message});
      if (state.buffer.size() > RING_SIZE) state.buffer.pop_front();
    }
    std::shared_ptr<const SlotList> listeners;
    {
      std::lock_guard lock(state.listeners_lock);
      listeners = state.listeners;
    }
    for (const auto& slot : *listeners) {
      if (!slot->active.load()) continue;
      try {
        slot->fn(time, level, message);
      } catch (...) {
        // A failing listener is ignored; the others still run.
      }
    }
  } catch (...) {
    // Logging never fails its caller.
  }
}

void write(std::string_view level, std::string_view message) {
  write(QString::fromUtf8(level.data(), static_cast<qsizetype>(level.size())),
        QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())));
}

void debug(const QString& message) { write(QStringLiteral("DEBUG"), message); }
void info(const QString& message) { write(QStringLiteral("INFO"), message); }
void ok(const QString& message) { write(QStringLiteral("OK"), message); }
void warn(const QString& message) { write(QStringLiteral("WARN"), message); }
void error(const QString& message) { write(QStringLiteral("ERROR"), message); }

void add_listener(const void* key, Listener listener) {
  State& state = _state();
  std::lock_guard lock(state.listeners_lock);
  for (const auto& slot : *state.listeners)
    if (slot->key == key) return;
  auto next = std::make_shared<SlotList>(*state.listeners);
  auto slot = std::make_shared<Slot>();
  slot->key = key;
  slot->fn = std::move(listener);
  next->push_back(std::move(slot));
  state.listeners = std::move(next);
}

void remove_listener(const void* key) {
  State& state = _state();
  std::lock_guard lock(state.listeners_lock);
  auto next = std::make_shared<SlotList>();
  for (const auto& slot : *state.listeners) {
    if (slot->key == key)
      slot->active.store(false);  // copies already taken by writers skip it from now on
    else
      next->push_back(slot);
  }
  state.listeners = std::move(next);
}

std::vector<Entry> recent_buffer(const Levels& levels) {
  State& state = _state();
  std::lock_guard lock(state.lock);
  std::vector<Entry> out;
  out.reserve(state.buffer.size());
  for (const Entry& entry : state.buffer)
    if (_wanted(levels, entry.level)) out.push_back(entry);
  return out;
}

void _clear_buffer() {
  State& state = _state();
  std::lock_guard lock(state.lock);
  state.buffer.clear();
}

std::optional<Entry> _parse_line(const QString& line) {
  if (!line.startsWith(QLatin1Char('['))) return std::nullopt;
  const qsizetype time_end = line.indexOf(QLatin1Char(']'));
  if (time_end < 0) return std::nullopt;
  const QString time = line.mid(1, time_end - 1);
  const QString rest = line.mid(time_end + 2);
  const qsizetype level_end = rest.indexOf(QLatin1Char(']'));
  if (level_end < 1) return std::nullopt;
  const QString level = rest.mid(1, level_end - 1);
  if (!LEVELS.contains(level)) return std::nullopt;
  return Entry{time, level, rest.mid(level_end + 2)};
}

QStringList _list_date_files(const QString& prefix, int days) {
  QStringList files;
  const QDate today = QDate::currentDate();
  for (int i = days - 1; i >= 0; --i) {
    const QString path = _dated_path(prefix, today.addDays(-i));
    if (QFileInfo(path).isFile()) files.append(path);
  }
  return files;
}

std::vector<Entry> read_app(int days, const Levels& levels) {
  std::vector<Entry> out;
  for (const QString& path : _list_date_files(QStringLiteral("ov"), days)) {
    const std::optional<QString> text = _read_text(path);
    if (!text) continue;
    for (const QString& line : _lines(*text))
      if (std::optional<Entry> entry = _parse_line(line); entry && _wanted(levels, entry->level))
        out.push_back(std::move(*entry));
  }
  return out;
}

Result<QString> export_logs(int days, const QString& dest, const LineFilter& line_filter) {
  const std::filesystem::path dest_path = path_from_qstring(dest);
  // Any log file, not only those of the period: writing over one would lose it.
  const QDir logs(logs_dir());
  for (const QString& name : logs.entryList(QDir::Files | QDir::Hidden | QDir::System))
    if (same_file(dest_path, path_from_qstring(logs.filePath(name))))
      return fail(QStringLiteral("不能导出到日志文件本身：%1").arg(QDir::toNativeSeparators(dest)).toStdString());

  QByteArray out;
  auto put = [&](const QString& text) { out += text.toUtf8(); };
  auto put_line = [&](const QString& text) { put(text + CRLF); };

  const QDate today = QDate::currentDate();
  const QDate start = today.addDays(-(days < 1 ? 0 : days - 1));
  put_line(QStringLiteral("Orvane代理 运行日志"));
  put_line(QStringLiteral("导出时间：") + QLocale::c().toString(QDateTime::currentDateTime(), TIME_FORMAT));
  put_line(QStringLiteral("日志范围：%1 至 %2（最近 %3 天）").arg(_date_text(start), _date_text(today)).arg(days));
  put_line(QString(70, QLatin1Char('=')));
  put_line(QString());

  // One file's block; the content keeps its lines, each ended by CR LF. False with `error` set
  // when the file cannot be read.
  auto put_file = [&](const QString& path, QString* error) {
    put_line(QString());
    put_line(QString(60, QLatin1Char('#')));
    put_line(QStringLiteral("# 文件：") + QFileInfo(path).fileName());
    put_line(QString(60, QLatin1Char('#')));
    const std::optional<QString> text = _read_text(path, error);
    if (!text) return false;
    for (const QString& line : _lines(*text)) put_line(line_filter ? line_filter(line) : line);
    return true;
  };

  put_line(QStringLiteral("【一、软件运行日志】"));
  const QStringList app_files = _list_date_files(QStringLiteral("ov"), days);
  if (app_files.isEmpty()) put_line(QStringLiteral("（暂无）"));
  for (const QString& path : app_files) {
    QString error;
    if (!put_file(path, &error)) return fail(error.toStdString());
  }

  put(CRLF + CRLF);
  put_line(QStringLiteral("【二、代理核心日志（sing-box 全量，供排查连接问题）】"));
  const QStringList core_files = _list_date_files(QStringLiteral("core"), days);
  if (core_files.isEmpty()) put_line(QStringLiteral("（暂无）"));
  for (const QString& path : core_files) (void)put_file(path, nullptr);  // an unreadable core log keeps its header

  std::filesystem::path tmp = dest_path;
  tmp += ".export-tmp";
  if (Status written = replace_file(dest_path, std::string_view(out.constData(), static_cast<size_t>(out.size())), tmp);
      !written)
    return fail(written.error());
  return dest;
}

int cleanup(int keep_days) {
  const QDate cutoff = QDate::currentDate().addDays(-keep_days);
  const QDir dir(logs_dir());
  int removed = 0;
  for (const QString& name : dir.entryList({QStringLiteral("*.log")}, QDir::Files | QDir::Hidden)) {
    if (!name.endsWith(QStringLiteral(".log"))) continue;  // the name filter ignores case on Windows
    const qsizetype dash = name.indexOf(QLatin1Char('-'));
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dash < 0 || dot <= dash) continue;
    const QDate date = QLocale::c().toDate(name.mid(dash + 1, dot - dash - 1), DATE_FORMAT);
    if (!date.isValid() || date >= cutoff) continue;
    if (QFile::remove(dir.filePath(name))) ++removed;
  }
  return removed;
}

int startup_cleanup(int keep_days) {
  if (keep_days <= 0) return 0;
  try {
    return cleanup(keep_days);
  } catch (...) {
    return 0;
  }
}

}  // namespace orvane::app_logger
