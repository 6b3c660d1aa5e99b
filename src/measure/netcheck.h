#pragma once
// The network check: a few well-known sites fetched one after another through the local mixed
// port (and one mainland site through the system's proxy settings, for comparison), each with its
// HTTP status and time.
//
// Threads: construct, `cancel` and connect on the UI thread; the requests run on the worker's own
// thread; signals arrive queued on the receiver's thread.
#include <QString>
#include <QThread>
#include <atomic>
#include <string>
#include <vector>

namespace orvane {

struct CheckSite {
  QString label;
  std::string url;
  bool via_local_port = true;  // false: the system's proxy settings
};

// The sites, in the order they are checked.
const std::vector<CheckSite>& check_sites();

class CheckWorker : public QThread {
  Q_OBJECT
 public:
  static constexpr long TIMEOUT_MS = 10000;

  explicit CheckWorker(int port, QObject* parent = nullptr);
  ~CheckWorker() override;  // cancels and waits for the run

  // Any thread: the request under way ends within about a second and no further site is tried.
  void cancel() { _cancel.store(true); }
  // Test hook: other sites than check_sites().
  void set_sites(std::vector<CheckSite> sites) { _sites = std::move(sites); }

 signals:
  // `status` 0 and `ms` -1 when the site could not be reached.
  void row(const QString& label, bool ok, int status, int ms);
  void finished_all(int ok_count, int total);

 protected:
  void run() override;

 private:
  int _port;
  std::vector<CheckSite> _sites;
  std::atomic<bool> _cancel{false};
};

}  // namespace orvane
