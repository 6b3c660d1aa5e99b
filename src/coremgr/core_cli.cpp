/*
 * Runs the core manager without a window and turns its outcome into an exit code.
 * core_command_main sets up the network layer and the optional certificate file first, then either
 * installs the newest core or prints the version of the one in use. Results and progress go to
 * standard output, failure reasons to standard error, so a script can separate them.
 */
#include "coremgr/core_cli.h"

#include <cstdio>
#include <iostream>

#include "common/paths.h"
#include "coremgr/core_installer.h"
#include "engine/core_path.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/ports.h"
#include "store/config_store.h"
#include "store/settings.h"

namespace orvane::coremgr {

namespace {

constexpr const char* INSTALL = "--install-core";
constexpr const char* VERSION = "--core-version";
constexpr const char* CA_FILE = "--ca-file";

bool has(const std::vector<std::string>& args, const char* flag) {
  // Starts at 1 because args[0] is the program itself.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == flag) return true;
  return false;
}

// The profile's settings, read only (a missing or broken profile gives none).
Json profile_settings() {
  const auto text = read_regular_file(path_from_qstring(config_path()), 64u << 20);
  // Two levels to test: the read can fail, or succeed and still hold no text. Both count as no
  // settings.
  if (!text || !*text) return Json::object();
  const auto doc = parse_json(**text);
  if (!doc || !doc->is_object()) return Json::object();
  const auto it = doc->find("settings");
  return it != doc->end() && it->is_object() ? *it : Json::object();
}

// std::endl flushes each line, so progress shows up at once even when the output goes to a pipe.
void line(const std::string& text) { std::cout << text << std::endl; }

int print_version() {
  const auto exe = core_file_in_use();
  if (exe.empty()) {
    std::cerr << core_missing_message() << std::endl;
    return 1;
  }
  const auto version = query_core_version(exe);
  if (!version) {
    std::cerr << "无法读取核心版本：" << version.error() << "（" << path_to_utf8(exe) << "）" << std::endl;
    return 1;
  }
  line("sing-box " + version->text() + "  " + path_to_utf8(exe));
  return 0;
}

int install() {
  CoreContext ctx;
  ctx.settings = profile_settings();
  // A running client's core is the second route, when its mixed port answers.
  const auto port = static_cast<int>(port_setting(ctx.settings, "mixed_port"));
  if (_port_open("127.0.0.1", port, 0.3)) ctx.proxy_port = port;
  ctx.log = [](const std::string& text) { line(text); };
  // No real step is -1, so the first report always prints.
  int last_step = -1;
  ctx.progress = [&last_step](std::uint64_t done, std::int64_t total) {
    // One line per tenth (per 5 MB when the size is unknown).
    const int step = total > 0 ? static_cast<int>(done * 10 / static_cast<std::uint64_t>(total))
                               : static_cast<int>(done / (5u << 20));
    if (step == last_step) return;
    last_step = step;
    char text[96];
    if (total > 0)
      std::snprintf(text, sizeof text, "已下载 %.1f / %.1f MB（%d%%）", static_cast<double>(done) / 1048576.0,
                    static_cast<double>(total) / 1048576.0,
                    static_cast<int>(done * 100 / static_cast<std::uint64_t>(total)));
    else
      std::snprintf(text, sizeof text, "已下载 %.1f MB", static_cast<double>(done) / 1048576.0);
    line(text);
  };
  const auto installed = install_newest(ctx);
  if (!installed) {
    std::cerr << "安装核心失败：" << installed.error() << std::endl;
    return 1;
  }
  line(installed->staged ? "完成：新核心将在下次连接时启用" : "完成");
  return 0;
}

}  // namespace

bool is_core_command(const std::vector<std::string>& args) { return has(args, INSTALL) || has(args, VERSION); }

int core_command_main(const std::vector<std::string>& args) {
  net::global_init();
  // The bound i + 1 leaves room for the value, so a --ca-file given as the last argument is
  // ignored.
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == CA_FILE) net::_set_ca_file_for_tests(args[i + 1]);
  // With both flags present, installing wins and no version is queried for printing.
  return has(args, INSTALL) ? install() : print_version();
}

}  // namespace orvane::coremgr
