#pragma once
// The network check dialog: one row per site with its result and time, then a verdict. The check
// runs on a CheckWorker; closing the dialog ends a check that is still running. UI thread only.
#include <QDialog>
#include <QMap>
#include <QPointer>

#include "measure/netcheck.h"

class QLabel;
class QPushButton;

namespace orvane {

class NetCheckDialog : public QDialog {
  Q_OBJECT
 public:
  NetCheckDialog(QWidget* parent, int port = 2080, bool connected = true);
  ~NetCheckDialog() override;

  // The local proxy port the sites are fetched through.
  int port() const { return _port; }
  QPushButton* retry_button() const { return _btn_retry; }
  QLabel* summary() const { return _summary; }
  QLabel* result_label(const QString& site) const { return _rows.value(site).first; }
  QLabel* time_label(const QString& site) const { return _rows.value(site).second; }
  bool running() const { return _worker && _worker->isRunning(); }
  // Test hook: the sites every check of this dialog uses (default: check_sites()).
  void set_sites(std::vector<CheckSite> sites) { _sites = std::move(sites); }

 public slots:
  // (Re)runs the check.
  void start();

 signals:
  // Once per check, after the verdict is shown.
  void done(int ok_count, int total);

 private:
  void _on_row(const QString& label, bool ok, int status, int ms);
  void _on_done(int ok_count, int total);

  int _port;
  std::vector<CheckSite> _sites;
  QMap<QString, QPair<QLabel*, QLabel*>> _rows;
  QLabel* _summary;
  QPushButton* _btn_retry;
  QPointer<CheckWorker> _worker;
};

}  // namespace orvane
