// The node list at 10 000 nodes (2 000 hand-made, four subscriptions of 2 000): rebuild with the
// first paint of the visible rows, a filter chip click, folding a group, the repaint after the
// mouse moves to another row, one search keystroke, and the memory the rows add to the profile.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <malloc.h>

#include <fstream>
#include <memory>

#include "bench_app.h"
#include "store/config_store.h"
#include "ui/connection_controller.h"
#include "ui/core_backend.h"
#include "ui/nodes/node_list_model.h"
#include "ui/nodes/node_table.h"
#include "ui/pages/nodes_page.h"
#include "ui/theme.h"

namespace {

using orvane::Json;

QApplication& app() { return orvane::bench::app("bench_node_list", orvane::theme::qss(orvane::theme::LIGHT)); }

// A core that is never running: the page only reads its state.
class IdleBackend : public orvane::CoreBackend {
 public:
  bool running() const override { return false; }
  bool core_exited() const override { return false; }
  orvane::StartOutcome start(const orvane::ProfileSnapshot&) override { return {}; }
  void stop() noexcept override {}
  std::unique_ptr<orvane::CoreController> controller(int, const std::string&) override { return nullptr; }
  void system_proxy_off() noexcept override {}
  std::string core_version() override { return "sing-box bench"; }
};

Json bench_node(int i) {
  static const char* const regions[] = {"香港", "日本", "新加坡", "美国", "台湾", "德国", "英国", "韩国"};
  static const char* const types[] = {"vless", "vmess", "trojan", "shadowsocks", "hysteria2", "tuic"};
  char id[13], name[64], server[64];
  std::snprintf(id, sizeof id, "%012x", i + 1);
  std::snprintf(name, sizeof name, "%s IPLC %d", regions[i % 8], i);
  std::snprintf(server, sizeof server, "s%d.example.net", i);
  Json n{{"id", id},         {"name", name}, {"type", types[i % 6]},
         {"server", server}, {"port", 443},  {"uuid", "00000000-0000-0000-0000-000000000000"}};
  if (i % 3 != 0) n["latency"] = (i * 37) % 1200 - 50;
  return n;
}

QString profile_with(int nodes, const QTemporaryDir& dir) {
  Json p = orvane::default_profile();
  const int per = nodes / 5;
  p["proxies"] = Json::array();
  for (int i = 0; i < per; ++i) p["proxies"].push_back(bench_node(i));
  p["subscriptions"] = Json::array();
  for (int s = 1; s < 5; ++s) {
    Json sub{{"id", "sub" + std::to_string(s)},
             {"name", "机场 " + std::to_string(s)},
             {"url", "https://sub.example"},
             {"nodes", Json::array()},
             {"info", Json::array({"剩余流量：120.5 GB", "已用流量：30.2 GB", "到期时间：2027-01-01"})}};
    for (int i = s * per; i < (s + 1) * per; ++i) sub["nodes"].push_back(bench_node(i));
    p["subscriptions"].push_back(std::move(sub));
  }
  const QString path = dir.filePath(QStringLiteral("profiles.json"));
  std::ofstream(path.toStdString(), std::ios::binary) << orvane::_profile_bytes(p);
  return path;
}

using orvane::bench::rss_kb;

// The page on a profile of `nodes` nodes, shown at the window's page size; not yet filled.
struct Page {
  explicit Page(int nodes)
      : store(profile_with(nodes, dir)),
        control(store, std::make_shared<IdleBackend>()),
        page(std::make_unique<orvane::NodesPage>(store, control)) {
    page->resize(850, 680);
    page->show();
    QCoreApplication::processEvents();
  }
  ~Page() {
    page.reset();
    control.shutdown(1000);
  }
  orvane::NodeTableWidget* table() const { return page->table(); }
  // Paints the visible rows now.
  void paint() const { table()->viewport()->repaint(); }

  QTemporaryDir dir;
  orvane::Store store;
  orvane::ConnectionController control;
  std::unique_ptr<orvane::NodesPage> page;
};

template <class Fn>
void timed(benchmark::State& state, Fn&& step) {
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    step();
    state.SetIterationTime(static_cast<double>(t.nsecsElapsed()) / 1e9);
  }
}

void BM_NodeListRefresh(benchmark::State& state) {
  app();
  Page p(static_cast<int>(state.range(0)));
  timed(state, [&] {
    p.page->refresh_nodes();
    p.paint();
  });
}
BENCHMARK(BM_NodeListRefresh)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NodeListFilterClick(benchmark::State& state) {
  app();
  Page p(static_cast<int>(state.range(0)));
  p.page->refresh_nodes();
  int n = 0;
  timed(state, [&] {
    // Alternates between one subscription's chip and "★ 全部节点".
    p.page->chips().at(n++ % 2 == 0 ? 2 : 0)->click();
    p.paint();
  });
}
BENCHMARK(BM_NodeListFilterClick)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NodeListFold(benchmark::State& state) {
  app();
  Page p(static_cast<int>(state.range(0)));
  p.page->refresh_nodes();
  timed(state, [&] {
    emit p.table()->clicked(p.page->model()->index(0, 0));  // the first group's header
    p.paint();
  });
}
BENCHMARK(BM_NodeListFold)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NodeListHoverRepaint(benchmark::State& state) {
  app();
  Page p(static_cast<int>(state.range(0)));
  p.page->refresh_nodes();
  p.paint();
  QWidget* viewport = p.table()->viewport();
  const QPoint a = p.table()->visualRect(p.page->model()->index(3, 0)).center();
  const QPoint b = p.table()->visualRect(p.page->model()->index(4, 0)).center();
  int n = 0;
  timed(state, [&] {
    const QPoint at = n++ % 2 == 0 ? a : b;
    QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    // The two rows that changed are repainted by the next pass of the event loop.
    QCoreApplication::processEvents();
  });
}
BENCHMARK(BM_NodeListHoverRepaint)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NodeListSearchKeystroke(benchmark::State& state) {
  app();
  Page p(static_cast<int>(state.range(0)));
  p.page->refresh_nodes();
  QLineEdit* search = p.page->search_box();
  int n = 0;
  timed(state, [&] {
    // Typing one more character, then taking it back: "iplc 12" ⇄ "iplc 1".
    search->setText(n++ % 2 == 0 ? QStringLiteral("iplc 12") : QStringLiteral("iplc 1"));
    p.paint();
  });
}
BENCHMARK(BM_NodeListSearchKeystroke)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The baseline the list replaces: a table widget rebuilt with a button widget in every row, on
// the same profile (first `range` nodes), with the first paint.
void BM_NodeListRefreshCellWidgetBaseline(benchmark::State& state) {
  app();
  Page p(10000);
  const std::vector<Json*> nodes = p.store.all_nodes();
  const int n = static_cast<int>(state.range(0));
  QTableWidget table;
  table.setColumnCount(5);
  table.resize(850, 500);
  table.show();
  QCoreApplication::processEvents();
  timed(state, [&] {
    table.setRowCount(0);
    table.setRowCount(n);
    for (int r = 0; r < n; ++r) {
      const Json& node = *nodes[static_cast<size_t>(r)];
      table.setItem(r, 0, new QTableWidgetItem(QString::fromStdString(node.value("name", std::string()))));
      table.setItem(r, 1, new QTableWidgetItem(QString::fromStdString(node.value("type", std::string()))));
      table.setItem(r, 2, new QTableWidgetItem(QString::fromStdString(node.value("server", std::string()))));
      table.setItem(r, 3, new QTableWidgetItem());
      auto* holder = new QWidget;
      auto* row = new QHBoxLayout(holder);
      row->setContentsMargins(8, 0, 16, 0);
      auto* button = new QPushButton(QStringLiteral("使用"), holder);
      button->setObjectName(QStringLiteral("RowBtn"));
      button->setFixedSize(80, 34);
      row->addWidget(button);
      table.setCellWidget(r, 4, holder);
    }
    table.viewport()->repaint();
  });
}
BENCHMARK(BM_NodeListRefreshCellWidgetBaseline)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Heap (rows_heap_MB: bytes in use by the allocator) and resident memory (rows_rss_MB) the filled
// list adds to the loaded profile and the empty page.
void BM_NodeListMemory(benchmark::State& state) {
  app();
  double heap = 0, rss = 0;
  for (auto _ : state) {
    Page p(static_cast<int>(state.range(0)));
    const auto heap_before = mallinfo2().uordblks;
    const long rss_before = rss_kb();
    p.page->refresh_nodes();
    p.paint();
    heap = (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heap_before)) / (1024.0 * 1024.0);
    rss = static_cast<double>(rss_kb() - rss_before) / 1024.0;
  }
  state.counters["rows_heap_MB"] = heap;
  state.counters["rows_rss_MB"] = rss;
}
BENCHMARK(BM_NodeListMemory)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
