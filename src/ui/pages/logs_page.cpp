#include "ui/pages/logs_page.h"

#include <QAction>
#include <QComboBox>
#include <QCursor>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <optional>

#include "common/paths.h"
#include "store/config_store.h"
#include "ui/message_boxes.h"

namespace orvane {

namespace alog = app_logger;

namespace {

struct LevelColour {
  const char* level;
  const char* colour;
};
constexpr LevelColour LOG_COLORS[] = {
    {"DEBUG", "#98a2b3"}, {"INFO", "#3c4356"}, {"OK", "#12b76a"}, {"WARN", "#f79009"}, {"ERROR", "#e5484d"}};
constexpr char OTHER_COLOUR[] = "#3c4356";

// The filter of the view, usable on any thread: `level` "ALL" or a level code, `keyword` trimmed
// and lower-cased.
bool _passes(const QString& level, const QString& keyword, const alog::Entry& e) {
  if (level != QLatin1String("ALL") && e.level != level) return false;
  if (keyword.isEmpty()) return true;
  return (e.time + e.level + e.message).toLower().contains(keyword);
}

}  // namespace

// Reads today's application log on the loader thread. It keeps what it parsed and, as the file
// only grows during a day, reads just the new bytes on the next reload (a keystroke in the search
// field reloads).
struct LogsPage::Loader {
  std::atomic<quint64> latest{0};
  // Set when the page goes: a read under way stops at its next line.
  std::atomic<bool> stop{false};
  // The page results go to; null once it is gone. Held while a result is posted, so the page
  // cannot go in between.
  std::mutex target_mutex;
  LogsPage* target = nullptr;

  // Posts `fn` to the page's thread unless the page is gone.
  template <class Fn>
  void post(Fn&& fn) {
    std::lock_guard lock(target_mutex);
    if (target) QMetaObject::invokeMethod(target, std::forward<Fn>(fn), Qt::QueuedConnection);
  }

  QString path;
  qint64 offset = 0;
  Entries entries;

  QByteArray head;  // the file's first bytes: a file deleted and written anew starts differently

  void _read_new() {
    const QString today = alog::app_log_path();
    QFile file(today);
    if (!file.open(QIODevice::ReadOnly)) {
      path.clear();
      offset = 0;
      entries.clear();
      return;
    }
    const QByteArray start = file.read(256);
    bool same = today == path && file.size() >= offset && start.startsWith(head.left(start.size()));
    if (same && offset > 0) {
      // The last byte read before must still be a line end at the same place.
      same = file.seek(offset - 1) && file.read(1) == "\n";
    }
    if (!same) {
      path = today;
      offset = 0;
      entries.clear();
    }
    head = start;
    if (!file.seek(offset)) return;
    const QByteArray bytes = file.readAll();
    const qsizetype end = bytes.lastIndexOf('\n');
    if (end < 0) return;  // no whole line yet
    offset += end + 1;
    const QString text = QString::fromUtf8(bytes.left(end));
    for (QString& line : text.split(QLatin1Char('\n'))) {
      if (stop.load(std::memory_order_relaxed)) {
        // Cut short: what was parsed is not the file's whole content up to `offset`.
        path.clear();
        offset = 0;
        entries.clear();
        return;
      }
      if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
      if (std::optional<alog::Entry> entry = alog::_parse_line(line)) entries.push_back(std::move(*entry));
    }
  }

  // Before a large file is read whole for the first time: the entries passing the filter among its
  // last bytes, at most CHUNK, oldest first, so that the newest lines show at once.
  Entries preview(const QString& level, const QString& keyword) {
    constexpr qint64 TAIL = 256 * 1024;
    const QString today = alog::app_log_path();
    if (today == path && offset > 0) return {};  // read before: only the new bytes are read now
    QFile file(today);
    if (!file.open(QIODevice::ReadOnly) || file.size() <= 4 * TAIL || !file.seek(file.size() - TAIL)) return {};
    QByteArray bytes = file.readAll();
    const qsizetype begin = bytes.indexOf('\n');
    const qsizetype end = bytes.lastIndexOf('\n');
    if (begin < 0 || end <= begin) return {};
    Entries out;
    const QStringList lines = QString::fromUtf8(bytes.mid(begin + 1, end - begin - 1)).split(QLatin1Char('\n'));
    for (auto it = lines.rbegin(); it != lines.rend() && out.size() < static_cast<size_t>(CHUNK); ++it) {
      QString line = *it;
      if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
      if (std::optional<alog::Entry> e = alog::_parse_line(line); e && _passes(level, keyword, *e))
        out.push_back(std::move(*e));
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  // The last MAX_LINES entries of today that pass the filter, oldest first; the in-memory buffer
  // when today's file has no entry of the level.
  Entries load(const QString& level, const QString& keyword) {
    _read_new();
    const alog::Levels levels = level == QLatin1String("ALL") ? alog::Levels{} : alog::Levels{QStringList{level}};
    bool any = false;
    Entries out;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (levels && it->level != level) continue;
      any = true;
      if (!_passes(level, keyword, *it)) continue;
      out.push_back(*it);
      if (out.size() >= static_cast<size_t>(MAX_LINES)) break;
    }
    if (!any) {
      for (alog::Entry& e : alog::recent_buffer(levels))
        if (_passes(level, keyword, e)) out.push_back(std::move(e));
      return out;
    }
    std::reverse(out.begin(), out.end());
    return out;
  }
};

LogsPage::LogsPage(Store& store, QWidget* parent)
    : TitledPage(store, QStringLiteral("运行日志"), parent), _loader(std::make_shared<Loader>()) {
  body()->setSpacing(12);
  auto* tools = new QHBoxLayout;
  tools->addWidget(new QLabel(QStringLiteral("级别"), this));
  _level = new QComboBox(this);
  _level->setMinimumWidth(110);
  const std::pair<const char*, const char*> levels[] = {{"全部级别", "ALL"}, {"信息", "INFO"},  {"成功", "OK"},
                                                        {"警告", "WARN"},    {"错误", "ERROR"}, {"调试", "DEBUG"}};
  for (const auto& [label, code] : levels) _level->addItem(QString::fromUtf8(label), QString::fromLatin1(code));
  tools->addWidget(_level);
  tools->addSpacing(10);
  _search = new QLineEdit(this);
  _search->setPlaceholderText(QStringLiteral("搜索关键字…"));
  _search->setMaximumWidth(220);
  tools->addWidget(_search);
  tools->addStretch();
  _btn_refresh = new QPushButton(QStringLiteral("🔄 刷新"), this);
  _btn_export = new QPushButton(QStringLiteral("⬇ 导出日志 ▾"), this);
  _btn_clean = new QPushButton(QStringLiteral("🧹 清理日志 ▾"), this);
  _btn_bundle = new QPushButton(QStringLiteral("📦 导出诊断信息"), this);
  _btn_bundle->setToolTip(diagnostics::bundle_summary());
  for (QPushButton* b : {_btn_refresh, _btn_export, _btn_clean, _btn_bundle}) tools->addWidget(b);
  body()->addLayout(tools);

  _view = new QPlainTextEdit(this);
  _view->setObjectName(QStringLiteral("LogView"));
  _view->setReadOnly(true);
  _view->setUndoRedoEnabled(false);
  _view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  body()->addWidget(_view, 1);

  auto* hint = new QLabel(QStringLiteral("日志按天自动保存，过期自动清理（保留天数可在“设置”中调整）；"
                                         "导出会同时打包代理核心全量日志，方便排查连接问题。"),
                          this);
  hint->setObjectName(QStringLiteral("Muted"));
  hint->setWordWrap(true);
  body()->addWidget(hint);

  // INFO and unknown levels take the view's own text colour, which is their colour (#3c4356) in the
  // light theme and stays readable on the dark one.
  for (const LevelColour& c : LOG_COLORS) {
    QTextCharFormat f;
    if (QLatin1String(c.colour) != QLatin1String(OTHER_COLOUR)) f.setForeground(QColor(QLatin1String(c.colour)));
    _formats.insert(QLatin1String(c.level), f);
  }

  _export_menu = new QMenu(this);
  const std::pair<const char*, int> exports[] = {
      {"导出最近 1 天", 1}, {"导出最近 3 天", 3}, {"导出最近 7 天", 7}, {"导出最近 30 天（全部）", 30}};
  for (const auto& [label, days] : exports)
    connect(_export_menu->addAction(QString::fromUtf8(label)), &QAction::triggered, this,
            [this, d = days] { export_days(d); });
  _clean_menu = new QMenu(this);
  const std::pair<const char*, int> cleans[] = {
      {"清理 7 天前的日志", 7}, {"清理 30 天前的日志", 30}, {"清空全部日志", -1}};
  for (const auto& [label, keep] : cleans)
    connect(_clean_menu->addAction(QString::fromUtf8(label)), &QAction::triggered, this,
            [this, k = keep] { clean(k); });

  connect(_level, qOverload<int>(&QComboBox::currentIndexChanged), this, &LogsPage::_reload_logs);
  connect(_search, &QLineEdit::textChanged, this, &LogsPage::_reload_logs);
  connect(_btn_refresh, &QPushButton::clicked, this, &LogsPage::_reload_logs);
  connect(_btn_export, &QPushButton::clicked, this, [this] { _export_menu->popup(QCursor::pos()); });
  connect(_btn_clean, &QPushButton::clicked, this, [this] { _clean_menu->popup(QCursor::pos()); });
  connect(_btn_bundle, &QPushButton::clicked, this, &LogsPage::export_bundle);

  _show_timer.setSingleShot(true);
  _show_timer.setInterval(0);
  connect(&_show_timer, &QTimer::timeout, this, &LogsPage::_show_more);
  // Live entries are gathered for a moment and added together.
  _live_timer.setSingleShot(true);
  _live_timer.setInterval(30);
  connect(&_live_timer, &QTimer::timeout, this, &LogsPage::_flush_live);

  _loader->target = this;
  _thread = new QThread(this);
  _thread->setObjectName(QStringLiteral("log-loader"));
  _thread->start();
}

namespace {

// A thread that is still running after its bounded wait is let go, never destroyed or
// terminated: it deletes itself when it ends.
void let_go(QThread* thread) {
  thread->setParent(nullptr);
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  if (thread->isFinished()) thread->deleteLater();
}

}  // namespace

LogsPage::~LogsPage() {
  // The loader is told first: results stop reaching this page, a read under way stops early.
  _loader->stop = true;
  {
    std::lock_guard lock(_loader->target_mutex);
    _loader->target = nullptr;
  }
  _thread->quit();
  // An export under way is given time to finish: it writes the user's file.
  if (_export_thread) {
    // Its result no longer reaches this page.
    _export_thread->disconnect(this);
    if (_export_thread->wait(EXPORT_WAIT_MS))
      delete _export_thread;
    else
      let_go(_export_thread);
    _export_thread = nullptr;
  }
  if (!_thread->wait(LOADER_WAIT_MS)) let_go(_thread);
}

QString LogsPage::line_text(const QString& time, const QString& level, const QString& message) {
  const QString name = alog::level_cn(level);
  return QLatin1Char('[') + time + QStringLiteral("] [") + (name.isEmpty() ? level : name) + QStringLiteral("] ") +
         message;
}

bool LogsPage::passes(const QString& time, const QString& level, const QString& message) const {
  return _passes(_filter_level, _filter_keyword, alog::Entry{time, level, message});
}

QStringList LogsPage::lines() const {
  QStringList out;
  if (_line_count == 0) return out;
  for (QTextBlock b = _view->document()->begin(); b.isValid(); b = b.next()) out.append(b.text());
  return out;
}

QString LogsPage::last_line() const { return _line_count == 0 ? QString() : _view->document()->lastBlock().text(); }

bool LogsPage::busy() const { return _loading || !_older.empty() || !_live.empty(); }

void LogsPage::_reload_logs() {
  const quint64 generation = ++_generation;
  _loader->latest.store(generation);
  _loading = true;
  _older.clear();
  _held.clear();
  _live.clear();
  _preview.clear();
  _view->clear();
  _line_count = 0;
  _filter_level = _level->currentData().toString();
  _filter_keyword = _search->text().trimmed().toLower();
  const QString level = _filter_level;
  const QString keyword = _filter_keyword;
  auto* context = new QObject;
  context->moveToThread(_thread);
  std::shared_ptr<Loader> loader = _loader;
  QMetaObject::invokeMethod(
      context,
      [context, loader, generation, level, keyword, this] {
        context->deleteLater();
        if (loader->latest.load() != generation) return;  // a newer reload is on its way
        if (Entries tail = loader->preview(level, keyword); !tail.empty())
          loader->post([this, generation, e = std::move(tail)]() mutable { _on_preview(generation, std::move(e)); });
        Entries entries = loader->load(level, keyword);
        if (loader->stop) return;
        loader->post([this, generation, e = std::move(entries)]() mutable { _on_loaded(generation, std::move(e)); });
      },
      Qt::QueuedConnection);
}

void LogsPage::_on_preview(quint64 generation, Entries entries) {
  if (generation != _generation || !_loading || _line_count > 0) return;
  _append(entries);
  _scroll_to_bottom();
  _preview = std::move(entries);
  emit first_lines();
}

void LogsPage::_on_loaded(quint64 generation, Entries entries) {
  if (generation != _generation) return;
  _loading = false;
  // The preview's lines stay when they are the result's newest lines (the file did not grow
  // meanwhile); otherwise the view starts over.
  const bool kept =
      !_preview.empty() && _preview.size() <= entries.size() &&
      std::equal(_preview.begin(), _preview.end(), entries.end() - static_cast<std::ptrdiff_t>(_preview.size()));
  const size_t shown = kept ? _preview.size() : 0;
  if (!_preview.empty() && !kept) {
    _view->clear();
    _line_count = 0;
  }
  _preview.clear();
  // Entries that came live while the file was read and are in the result as well.
  if (!_held.empty()) {
    const size_t window = std::min(entries.size(), _held.size() * 2 + 16);
    Entries fresh;
    for (const alog::Entry& e : _held)
      if (std::find(entries.end() - static_cast<std::ptrdiff_t>(window), entries.end(), e) == entries.end())
        fresh.push_back(e);
    _held.clear();
    for (alog::Entry& e : fresh) _live.push_back(std::move(e));
  }
  // The newest lines first, then the older ones above them, a chunk per turn.
  size_t first = entries.size() - shown;
  if (!kept) {
    first = entries.size() > static_cast<size_t>(CHUNK) ? entries.size() - CHUNK : 0;
    _append(Entries(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end()));
    _scroll_to_bottom();
    emit first_lines();
  }
  entries.resize(first);
  _older = std::move(entries);
  if (!_older.empty())
    _show_timer.start();
  else
    emit reloaded();
  if (!_live.empty()) _live_timer.start();
}

void LogsPage::_show_more() {
  if (_older.empty()) return;
  const bool bottom = _at_bottom();
  const size_t room = static_cast<size_t>(std::max(0, MAX_LINES - _line_count));
  const size_t n = std::min({_older.size(), static_cast<size_t>(CHUNK), room});
  _prepend(Entries(_older.end() - static_cast<std::ptrdiff_t>(n), _older.end()));
  _older.resize(_older.size() - n);
  if (room <= n) _older.clear();  // the view is full: older lines would be dropped at once
  if (bottom) _scroll_to_bottom();
  if (!_older.empty())
    _show_timer.start();
  else
    emit reloaded();
}

void LogsPage::_log_line(const QString& time, const QString& level, const QString& message) {
  if (!passes(time, level, message)) return;
  if (_loading) {
    _held.push_back(alog::Entry{time, level, message});
    return;
  }
  _live.push_back(alog::Entry{time, level, message});
  // A burst larger than the view only shows its end.
  if (_live.size() > static_cast<size_t>(MAX_LINES)) _live.pop_front();
  if (!_live_timer.isActive()) _live_timer.start();
}

void LogsPage::_flush_live() {
  if (_live.empty()) return;
  if (_live.size() >= static_cast<size_t>(MAX_LINES)) {
    // The waiting entries fill the view by themselves.
    _view->clear();
    _line_count = 0;
    _older.clear();
  }
  const size_t n = std::min(_live.size(), static_cast<size_t>(CHUNK));
  Entries batch(std::make_move_iterator(_live.begin()),
                std::make_move_iterator(_live.begin() + static_cast<std::ptrdiff_t>(n)));
  _live.erase(_live.begin(), _live.begin() + static_cast<std::ptrdiff_t>(n));
  _append(batch);
  _trim();
  _scroll_to_bottom();
  if (!_live.empty()) QTimer::singleShot(0, this, &LogsPage::_flush_live);
}

void LogsPage::_append(const Entries& entries) {
  if (entries.empty()) return;
  QTextCursor c(_view->document());
  c.beginEditBlock();
  c.movePosition(QTextCursor::End);
  for (const alog::Entry& e : entries) {
    if (_line_count > 0) c.insertBlock();
    c.insertText(line_text(e.time, e.level, e.message), _formats.value(e.level, _other_format));
    ++_line_count;
  }
  c.endEditBlock();
}

void LogsPage::_prepend(const Entries& entries) {
  if (entries.empty()) return;
  if (_line_count == 0) {
    _append(entries);
    return;
  }
  QTextCursor c(_view->document());
  c.beginEditBlock();
  c.movePosition(QTextCursor::Start);
  for (const alog::Entry& e : entries) {
    c.insertText(line_text(e.time, e.level, e.message), _formats.value(e.level, _other_format));
    c.insertBlock();
    ++_line_count;
  }
  c.endEditBlock();
}

void LogsPage::_trim() {
  const int excess = _line_count - MAX_LINES;
  if (excess <= 0) return;
  QTextCursor c(_view->document());
  c.beginEditBlock();
  c.movePosition(QTextCursor::Start);
  c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, excess);
  c.removeSelectedText();
  c.endEditBlock();
  _line_count -= excess;
  _older.clear();
}

bool LogsPage::_at_bottom() const {
  const QScrollBar* bar = _view->verticalScrollBar();
  return bar->value() >= bar->maximum() - 1;
}

void LogsPage::_scroll_to_bottom() { _view->verticalScrollBar()->setValue(_view->verticalScrollBar()->maximum()); }

QString LogsPage::_ask_save_path(const QString& title, const QString& proposed, const QString& filter) {
  return QFileDialog::getSaveFileName(this, title, QDir::home().filePath(proposed), filter);
}

std::vector<std::string> LogsPage::known_secrets() const {
  std::vector<std::string> secrets = diagnostics::collect_secrets(store().data());
  // The generated configuration holds the controller secret of the running core.
  const QString config = QDir(app_dir()).filePath(QStringLiteral("run-config.json"));
  QFile file(config);
  if (file.open(QIODevice::ReadOnly))
    if (std::optional<Json> doc = parse_json(file.readAll().toStdString()))
      for (std::string& s : diagnostics::collect_secrets(*doc)) secrets.push_back(std::move(s));
  return secrets;
}

void LogsPage::export_days(int days) {
  if (exporting()) return;
  const QDate today = QDate::currentDate();
  const QDate start = today.addDays(-std::max(0, days - 1));
  const QString proposed = QStringLiteral("Orvane代理日志_%1-%2.txt")
                               .arg(QLocale::c().toString(start, QStringLiteral("yyyyMMdd")),
                                    QLocale::c().toString(today, QStringLiteral("yyyyMMdd")));
  QString path = _ask_save_path(QStringLiteral("导出日志"), proposed, QStringLiteral("文本文件 (*.txt)"));
  if (path.isEmpty()) return;
  if (!path.endsWith(QStringLiteral(".txt"), Qt::CaseInsensitive)) path += QStringLiteral(".txt");
  _run_export(
      [days, path, secrets = known_secrets()] {
        return alog::export_logs(days, path,
                                 [&secrets](const QString& line) { return diagnostics::redact(line, secrets); });
      },
      [this, days](const Result<QString>& result) {
        if (result) {
          alog::ok(QStringLiteral("已导出最近 %1 天日志：%2").arg(days).arg(QDir::toNativeSeparators(*result)));
          emit toast(QStringLiteral("日志已导出：") + QDir::toNativeSeparators(*result), 4000);
        } else {
          const QString error = QString::fromStdString(result.error());
          alog::error(QStringLiteral("导出日志失败：") + error);
          emit toast(QStringLiteral("导出失败：") + error, 1800);
        }
      });
}

bool LogsPage::exporting() const { return _export_thread != nullptr; }

void LogsPage::_run_export(std::function<Result<QString>()> job, std::function<void(const Result<QString>&)> done) {
  // Masking every line of a month of logs takes a while: it runs beside the UI thread.
  auto result = std::make_shared<std::optional<Result<QString>>>();
  _export_thread = QThread::create([job = std::move(job), result] {
    try {
      result->emplace(job());
    } catch (const std::exception& e) {
      result->emplace(fail(e.what()));
    }
  });
  connect(_export_thread, &QThread::finished, this, [this, result, done = std::move(done)] {
    _export_thread->deleteLater();
    _export_thread = nullptr;
    for (QPushButton* b : {_btn_export, _btn_bundle}) b->setEnabled(true);
    if (*result) done(**result);
  });
  for (QPushButton* b : {_btn_export, _btn_bundle}) b->setEnabled(false);
  _export_thread->start();
}

void LogsPage::clean(int keep_days) {
  const QString description =
      keep_days < 0 ? QStringLiteral("全部日志（含今天）") : QStringLiteral("%1 天前的日志").arg(keep_days);
  if (!confirm_box(this, QStringLiteral("清理日志"),
                   QStringLiteral("确定要删除%1吗？此操作不可恢复。").arg(description), QStringLiteral("确定删除"),
                   QStringLiteral("取消"), true, false))
    return;
  int count = 0;
  try {
    count = alog::cleanup(keep_days);
  } catch (const std::exception& e) {
    emit toast(QStringLiteral("清理失败：") + QString::fromUtf8(e.what()), 1800);
    return;
  }
  _reload_logs();
  alog::warn(QStringLiteral("手动清理日志，删除 %1 个文件（%2）").arg(count).arg(description));
  emit toast(QStringLiteral("已清理，删除 %1 个日志文件").arg(count), 1800);
}

void LogsPage::export_bundle() {
  if (exporting()) return;
  const QString proposed = QStringLiteral("Orvane代理诊断信息_%1.zip")
                               .arg(QLocale::c().toString(QDate::currentDate(), QStringLiteral("yyyyMMdd")));
  QString path =
      _ask_save_path(QStringLiteral("导出诊断信息（含最近 3 天日志与配置，已隐去密钥、订阅令牌和访问过的网站）"),
                     proposed, QStringLiteral("压缩文件 (*.zip)"));
  if (path.isEmpty()) return;
  if (!path.endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive)) path += QStringLiteral(".zip");
  diagnostics::BundleInput input = _bundle_source ? _bundle_source() : diagnostics::BundleInput{};
  if (!_bundle_source) input.profile = store().data();
  _run_export([path, input = std::move(input)] { return diagnostics::write_bundle(path, input); },
              [this](const Result<QString>& result) {
                if (result) {
                  alog::ok(QStringLiteral("已导出诊断信息：") + QDir::toNativeSeparators(*result));
                  emit toast(QStringLiteral("诊断信息已导出：") + QDir::toNativeSeparators(*result), 4000);
                } else {
                  const QString error = QString::fromStdString(result.error());
                  alog::error(QStringLiteral("导出诊断信息失败：") + error);
                  emit toast(QStringLiteral("导出失败：") + error, 1800);
                }
              });
}

}  // namespace orvane
