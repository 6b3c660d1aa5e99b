#include "subs/temp_proxy_core.h"

#include <QDir>
#include <QTemporaryFile>

#include <chrono>
#include <mutex>
#include <thread>

#include "engine/core_path.h"
#include "engine/outbound.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/ports.h"

namespace orvane {

namespace {

std::mutex g_hook_mutex;
std::function<void(const std::string&, int)> g_start_observer;  // guarded by g_hook_mutex
std::atomic<double> g_wait_scale{1.0};

std::string display_name(const Json& node) {
  const auto it = node.find("name");
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::intptr_t _temp_job() {
  static std::mutex mutex;
  static std::intptr_t job = 0;
  std::lock_guard lock(mutex);
  if (job == 0) job = _create_kill_on_close_job();
  return job;
}

void TempProxyCore::_set_start_observer(std::function<void(const std::string&, int)> observer) {
  std::lock_guard lock(g_hook_mutex);
  g_start_observer = std::move(observer);
}

void TempProxyCore::_set_wait_scale_for_tests(double scale) { g_wait_scale.store(scale); }

TempProxyCore::TempProxyCore(Json node, std::filesystem::path resource_dir, const std::atomic<bool>* cancel)
    : _node(std::move(node)), _resource_dir(std::move(resource_dir)), _cancel(cancel), _port(_free_tcp_port()) {}

TempProxyCore::~TempProxyCore() { close(); }

bool TempProxyCore::running() const { return _proc && !_proc->poll().has_value(); }

Json TempProxyCore::build_temp_config(const Json& node, int port) {
  Json config = Json::object();
  config["log"] = Json{{"level", "panic"}, {"timestamp", false}};
  config["inbounds"] =
      Json::array({Json{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}});
  // WireGuard runs as an endpoint in the cores we ship (an outbound of that type is refused); the
  // tag "proxy" is the route's target either way.
  const bool endpoint = is_endpoint_node(node);
  Json outbounds = Json::array();
  if (!endpoint) outbounds.push_back(node_to_outbound(node, "proxy"));
  outbounds.push_back(Json{{"type", "direct"}, {"tag", "direct"}});
  outbounds.push_back(Json{{"type", "block"}, {"tag", "block"}});
  config["outbounds"] = std::move(outbounds);
  if (endpoint) config["endpoints"] = Json::array({node_to_endpoint(node, "proxy")});
  config["route"] = Json{{"final", "proxy"}, {"rules", Json::array()}};
  return config;
}

Status TempProxyCore::start() {
  close();
  const std::filesystem::path exe = core_exe_path(_resource_dir);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(exe, ec)) return fail(core_missing_message(_resource_dir));

  std::string text;
  try {
    text = build_temp_config(_node, _port).dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return fail("临时代理核心启动失败（节点配置可能有误）");
  }
  {
    // QTemporaryFile creates the file new, readable and writable by the owner only.
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/ov_sub_XXXXXX.json"));
    file.setAutoRemove(false);
    if (!file.open()) return fail("无法写入临时配置文件：" + file.errorString().toStdString());
    _cfg_path = std::filesystem::path(file.fileName().toStdU16String());
    const bool written = file.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
      close();
      return fail("无法写入临时配置文件");
    }
  }

  ChildOptions options({path_to_utf8(exe), "run", "-c", path_to_utf8(*_cfg_path)}, ChildOutput::discard);
  auto started = ChildProcess::start(options);
  if (!started) {
    close();
    return fail(started.error());
  }
  _proc = std::move(*started);
  (void)_assign_process_to_job(_temp_job(), _proc->pid());
  {
    std::lock_guard lock(g_hook_mutex);
    if (g_start_observer) g_start_observer(display_name(_node), _port);
  }

  const double scale = g_wait_scale.load();
  for (int pass = 0; pass < 100; ++pass) {
    if (_cancel && _cancel->load()) {
      close();
      return fail("下载已取消");
    }
    if (_proc->poll()) {
      close();
      return fail("临时代理核心启动失败（节点配置可能有误）");
    }
    if (_port_open("127.0.0.1", _port, 0.2 * scale)) return {};
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(100 * scale));
  }
  close();
  return fail("临时代理端口未就绪");
}

void TempProxyCore::close() noexcept {
  try {
    if (_proc) {
      if (!_proc->poll()) {
        _proc->terminate();
        if (!_proc->wait(4000)) _proc->terminate();
      }
      _proc.reset();
    }
  } catch (...) {
    _proc.reset();
  }
  if (_cfg_path) {
    std::error_code ec;
    std::filesystem::remove(*_cfg_path, ec);
    _cfg_path.reset();
  }
}

}  // namespace orvane
