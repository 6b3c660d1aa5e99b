#pragma once
// The logs page: the event log, today's entries when opened and then every new entry live, with
// level and keyword filters, export of a range of days (secrets masked), clean-up of old files and
// the diagnostics bundle.
//
// Threads: UI thread only. Today's file is read on a loader thread of the page's own (a day file
// can hold a hundred thousand lines); what it finds comes back queued and is shown newest first,
// a few hundred lines per turn of the event loop. Live entries are appended in batches.
#include <QMap>
#include <QTextCharFormat>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "log/app_logger.h"
#include "log/diagnostics.h"
#include "ui/pages/titled_page.h"

class QComboBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QThread;

namespace orvane {

class LogsPage : public TitledPage {
  Q_OBJECT
 public:
  // Lines the view keeps at most; lines shown per turn of the event loop.
  static constexpr int MAX_LINES = 5000;
  static constexpr int CHUNK = 250;
  // How long the page's end waits for an export under way and for the loader. A thread still
  // running after that is let go (it deletes itself when it ends), never terminated.
  static constexpr int EXPORT_WAIT_MS = 30000;
  static constexpr int LOADER_WAIT_MS = 5000;

  explicit LogsPage(Store& store, QWidget* parent = nullptr);
  ~LogsPage() override;

  QComboBox* level_box() const { return _level; }
  QLineEdit* search_field() const { return _search; }
  QPlainTextEdit* view() const { return _view; }
  QMenu* export_menu() const { return _export_menu; }
  QMenu* clean_menu() const { return _clean_menu; }
  QPushButton* refresh_button() const { return _btn_refresh; }
  QPushButton* bundle_button() const { return _btn_bundle; }
  // The lines of the view, oldest first; the newest line ("" when empty).
  QStringList lines() const;
  QString last_line() const;
  // True while a reload or a burst is still being shown.
  bool busy() const;
  // True while an export or a bundle is being written (on a thread of its own).
  bool exporting() const;

  // What the diagnostics bundle needs besides the logs (the window supplies it).
  void set_bundle_source(std::function<diagnostics::BundleInput()> source) { _bundle_source = std::move(source); }
  // The known secrets that an export masks besides the patterns (node passwords, subscription
  // tokens, the controller secret).
  std::vector<std::string> known_secrets() const;

  // The filter of the view: the chosen level and the keyword.
  bool passes(const QString& time, const QString& level, const QString& message) const;
  // One view line: "[{time}] [{level name}] {message}".
  static QString line_text(const QString& time, const QString& level, const QString& message);

 public slots:
  // Reads today's entries again (in the background) and shows them.
  void _reload_logs();
  // A new event-log entry (on the UI thread).
  void _log_line(const QString& time, const QString& level, const QString& message);
  void export_days(int days);
  void clean(int keep_days);
  void export_bundle();

 signals:
  void toast(const QString& text, int msec);
  // A reload's newest lines are in the view (the older ones follow); tests and benchmarks.
  void first_lines();
  // After a reload has put every line of its result into the view.
  void reloaded();

 private:
  struct Loader;
  using Entries = std::vector<app_logger::Entry>;
  void _on_preview(quint64 generation, Entries entries);
  void _on_loaded(quint64 generation, Entries entries);
  void _append(const Entries& entries);
  void _prepend(const Entries& entries);
  void _trim();
  void _show_more();
  void _flush_live();
  void _scroll_to_bottom();
  bool _at_bottom() const;
  void _run_export(std::function<Result<QString>()> job, std::function<void(const Result<QString>&)> done);
  QString _ask_save_path(const QString& title, const QString& proposed, const QString& filter);

  QComboBox* _level = nullptr;
  QLineEdit* _search = nullptr;
  QPlainTextEdit* _view = nullptr;
  QPushButton* _btn_refresh = nullptr;
  QPushButton* _btn_export = nullptr;
  QPushButton* _btn_clean = nullptr;
  QPushButton* _btn_bundle = nullptr;
  QMenu* _export_menu = nullptr;
  QMenu* _clean_menu = nullptr;
  QMap<QString, QTextCharFormat> _formats;
  QTextCharFormat _other_format;

  int _line_count = 0;
  quint64 _generation = 0;                        // the reload whose result is awaited or being shown
  bool _loading = false;                          // a reload's result has not come back yet
  Entries _older;                                 // a result's older lines still to be shown above, oldest first
  Entries _held;                                  // live entries that came while a reload was under way
  Entries _preview;                               // the lines shown from the file's tail before the whole file was read
  QString _filter_level = QStringLiteral("ALL");  // the filter of the view, as of the last reload
  QString _filter_keyword;
  std::deque<app_logger::Entry> _live;  // live entries waiting for the next batch
  QTimer _show_timer;
  QTimer _live_timer;

  QThread* _thread = nullptr;
  std::shared_ptr<Loader> _loader;
  std::function<diagnostics::BundleInput()> _bundle_source;
  QThread* _export_thread = nullptr;
};

}  // namespace orvane
