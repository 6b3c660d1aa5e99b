#pragma once
// The subscriptions' workflow behind the subscriptions page and the window's timers: adding,
// editing and deleting subscriptions, refreshing one or all of them (nodes replaced; a node whose
// identity did not change keeps its id and figure, so a running core still knows it; the selection
// stays on its node or follows its name), and the lighter usage-info refresh that only renews the
// usage lines. Downloads run on the subscription workers the core backend creates (so they can fall back
// to the core's proxied download); parsing and every change of the profile happen here, on the UI
// thread. It owns no widget: what the user should read comes out of `toast`.
//
// Threads: UI thread only. The workers report by queued signals.
#include <QDate>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "subs/sub_workers.h"

namespace orvane {

class CoreBackend;
class Store;

class SubsController : public QObject {
  Q_OBJECT
 public:
  SubsController(Store& store, std::shared_ptr<CoreBackend> backend, QObject* parent = nullptr);
  // Running workers are aborted and released: each is waited for at most 3 s, and one still
  // running then deletes itself when it ends.
  ~SubsController() override;

  // Adds a subscription and refreshes it; nothing (with a toast) when the address does not start
  // with "http". Returns the new id, or "".
  std::string add_sub(const QString& name, const QString& url, const QString& ua);
  // Overwrites name, address and User-Agent, saves and refreshes it.
  void edit_sub(const std::string& id, const QString& name, const QString& url, const QString& ua);
  // Removes the subscription and its nodes (also copies of them in the hand-made list).
  void delete_sub(const std::string& id);

  // Refreshes one subscription; false (with a toast) while a refresh runs.
  bool _start_sub_refresh(const std::string& id, bool silent);
  // Refreshes every subscription silently; nothing while a refresh runs.
  void _refresh_all_subs();
  // Starts a usage-info refresh unless the last one started less than 75 s ago (30 s when forced),
  // no subscription has an address, or the previous one still runs.
  void _maybe_refresh_info(bool force = false);

  // Quit, first step: aborts both workers without waiting.
  void abort_workers() noexcept;
  // Quit: aborts both workers and waits for each up to `wait_ms`. Never throws.
  void stop_workers(int wait_ms) noexcept;
  // One slot of the two: the download, or the usage-info refresh.
  void stop_download(int wait_ms) noexcept;
  void stop_info(int wait_ms) noexcept;

  bool refreshing() const { return _sub_worker != nullptr; }
  SubFetchWorker* sub_worker() const { return _sub_worker.data(); }
  InfoWorker* info_worker() const { return _info_worker.data(); }

  // The record of subscription `id`, or null (for immediate use).
  Json* find_sub(const std::string& id);

  // Tests: the clock of the usage-info gaps (seconds, monotonic), the day the usage warnings are
  // judged on, and the delay before a warning is shown.
  void _set_clock_for_tests(std::function<double()> clock) { _clock = std::move(clock); }
  QDate today;
  int warning_delay_ms = 2000;

 signals:
  void toast(const QString& text, int msec);
  // The usage lines of some subscription changed without any other change of the profile.
  void usage_changed();

 private:
  void _on_sub_payload(const QVariantMap& payload);
  void _ingest_sub(const std::string& id, const QString& text, const QVariantMap& meta, bool silent);
  void _on_sub_all_done();
  void _on_info_payload(const QVariantMap& payload);
  // Sets `info`, `_raw` and `_meta` of `sub` from a download.
  static void _set_usage(Json& sub, const std::string& text, const QVariantMap& meta);
  // Notes a usage warning of `id` that was not shown today; shown once the running job ended.
  void _note_warning(const std::string& id);
  void _flush_warnings();
  void _save();

  Store& _store;
  std::shared_ptr<CoreBackend> _backend;
  QPointer<SubFetchWorker> _sub_worker;
  QPointer<InfoWorker> _info_worker;
  bool _waited = false;  // a quit has waited for the workers
  std::map<std::string, bool> _silent;
  std::size_t _succeeded = 0;  // subscriptions of the running refresh whose nodes were stored
  QString _last_error;         // why the last one of them failed
  std::optional<double> _last_info_start;
  std::function<double()> _clock;
  QHash<QString, QDate> _warned;  // subscription id -> day its warning was shown
  QStringList _pending_warnings;
};

}  // namespace orvane
