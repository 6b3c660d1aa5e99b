#include "measure/netcheck.h"

#include <QElapsedTimer>

#include "net/http_client.h"

namespace orvane {

const std::vector<CheckSite>& check_sites() {
  static const std::vector<CheckSite> sites = {
      {QStringLiteral("Google"), "https://www.google.com/generate_204", true},
      {QStringLiteral("YouTube"), "https://www.youtube.com/", true},
      {QStringLiteral("GitHub"), "https://github.com/", true},
      {QStringLiteral("Cloudflare"), "https://cp.cloudflare.com/generate_204", true},
      {QStringLiteral("百度（国内直连对照）"), "https://www.baidu.com/", false},
  };
  return sites;
}

CheckWorker::CheckWorker(int port, QObject* parent) : QThread(parent), _port(port), _sites(check_sites()) {}

CheckWorker::~CheckWorker() {
  cancel();
  wait();
}

void CheckWorker::run() {
  int ok_count = 0;
  for (const CheckSite& site : _sites) {
    if (_cancel.load()) break;
    net::Request request;
    request.url = site.url;
    request.timeout_ms = TIMEOUT_MS;
    request.follow_redirects = true;
    request.user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120.0";
    request.max_body = 64;
    request.truncate_body = true;
    request.cancel = &_cancel;
    if (site.via_local_port)
      request.proxy = "http://127.0.0.1:" + std::to_string(_port);
    else
      request.system_proxy = true;
    QElapsedTimer timer;
    timer.start();
    const auto response = net::perform(request);
    const int ms = static_cast<int>(timer.elapsed());
    const long status = response.ok() ? response->status : 0;
    const bool ok = status == 200 || status == 204 || status == 301 || status == 302;
    if (ok) ++ok_count;
    emit row(site.label, ok, ok ? static_cast<int>(status) : 0, ok ? ms : -1);
  }
  emit finished_all(ok_count, static_cast<int>(_sites.size()));
}

}  // namespace orvane
