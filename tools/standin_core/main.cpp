// standin-core: a test stand-in for the sing-box core. It answers `version`, `check -c FILE` and
// `run -c FILE` the way the real core does as far as our client can observe: the same fault texts,
// streams and exit codes, a working mixed inbound, the selector/urltest groups and the controller.
#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "controller.h"
#include "platform/process.h"
#include "inbound.h"
#include "runtime.h"
#include "standin.h"

namespace orvane::standin {

namespace {

bool g_color = true;

[[noreturn]] void fatal(const std::string& text, const std::string& error_line = {}) {
  const std::string error = g_color ? "\x1b[31mERROR\x1b[0m[0000] " : "ERROR[0000] ";
  const std::string prefix = g_color ? "\x1b[31mFATAL\x1b[0m[0000] " : "FATAL[0000] ";
  if (!error_line.empty()) std::cerr << error << error_line << "\n";
  std::cerr << prefix << text << std::endl;
  std::exit(1);
}

void warn(const std::string& text) {
  std::cerr << (g_color ? "\x1b[33mWARN\x1b[0m[0000] " : "WARN[0000] ") << text << std::endl;
}

long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return end && *end == '\0' ? n : fallback;
}

void usage() {
  std::cerr
      << "Usage:\n  sing-box [command]\n\nAvailable Commands:\n  check       Check configuration\n"
         "  run         Run service\n  version     Print current version of sing-box\n\n"
         "Flags:\n  -c, --config stringArray   set configuration file path\n"
         "  -D, --directory string     set working directory\n      --disable-color        disable color output\n";
}

int run(const Config& cfg, const Knobs& knobs, int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const auto started = std::chrono::steady_clock::now();
  Logger logger(cfg, g_color);
  Runtime runtime(cfg, knobs, logger);

  if (knobs.exit_after_ms >= 0)
    QTimer::singleShot(static_cast<int>(knobs.exit_after_ms), [code = knobs.exit_code] {
      std::fflush(stdout);
      std::_Exit(code);
    });
  if (knobs.crash_after_ms >= 0)
    QTimer::singleShot(static_cast<int>(knobs.crash_after_ms), [] {
      std::fflush(stdout);
      std::abort();
    });
  // STANDIN_DEAF_FILE=path: once that file appears it is removed and the core stops answering on
  // every port (its sockets stay open, nothing reads them) while the process lives on: a hung core.
  QTimer deaf_watch;
  if (!knobs.deaf_file.empty()) {
    const std::filesystem::path deaf(std::u8string(knobs.deaf_file.begin(), knobs.deaf_file.end()));
    QObject::connect(&deaf_watch, &QTimer::timeout, [deaf, &logger] {
      std::error_code ec;
      if (!std::filesystem::exists(deaf, ec)) return;
      std::filesystem::remove(deaf, ec);
      logger.log("warn", "stand-in: deaf from now on");
      std::fflush(stdout);
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
    deaf_watch.start(50);
  }

  std::vector<std::unique_ptr<MixedInbound>> inbounds;
  std::unique_ptr<Controller> controller;
  auto open = [&] {
    for (const auto& in : runtime.config().inbounds) {
      if (in.type != "mixed" && in.type != "socks" && in.type != "http") {
        logger.log("warn", "inbound/" + in.type + "[" + in.tag + "]: not served by the stand-in core");
        continue;
      }
      inbounds.push_back(std::make_unique<MixedInbound>(runtime, in, nullptr));
      const std::string fault = inbounds.back()->listen();
      if (!fault.empty()) fatal("start service: start inbound/" + in.type + "[" + in.tag + "]: " + fault);
    }
    if (!runtime.config().controller.empty()) {
      controller = std::make_unique<Controller>(runtime, nullptr);
      const std::string fault = controller->listen(runtime.config().controller);
      if (!fault.empty()) fatal("start service: finish-start clash server: external controller listen error: " + fault);
    }
    runtime.start_urltests();
    char took[32];
    std::snprintf(took, sizeof took, "%.2fs",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    logger.log("info", std::string("sing-box started (") + took + ")");
  };
  QTimer::singleShot(static_cast<int>(std::max(0L, knobs.listen_delay_ms)), open);
  const int code = QCoreApplication::exec();
  inbounds.clear();
  controller.reset();
  return code;
}

}  // namespace

// The version a packaged copy reports. Tests that pack the stand-in into a release archive write
// the release's version into their copy, right after the marker (NUL-terminated, at most 39
// bytes), so the copy says which release it came in without a rebuild or an environment variable.
// STANDIN_VERSION still wins over it.
extern "C" {
volatile char standin_packaged_version[64] = "ORVANE-STANDIN-VERSION=";
}

namespace {

std::string packaged_version() {
  constexpr std::size_t marker = 23;  // the length of the marker above
  std::string v;
  for (std::size_t i = marker; i < sizeof standin_packaged_version && standin_packaged_version[i] != 0; ++i)
    v += standin_packaged_version[i];
  return v;
}

}  // namespace

Knobs Knobs::from_environment() {
  Knobs k;
  if (const std::string packaged = packaged_version(); !packaged.empty()) k.version = packaged;
  k.exit_after_ms = env_long("STANDIN_EXIT_AFTER_MS", -1);
  k.exit_code = static_cast<int>(env_long("STANDIN_EXIT_CODE", 1));
  k.crash_after_ms = env_long("STANDIN_CRASH_AFTER_MS", -1);
  k.listen_delay_ms = env_long("STANDIN_LISTEN_DELAY_MS", 0);
  k.delay_extra_ms = env_long("STANDIN_DELAY_EXTRA_MS", 0);
  k.select_delay_ms = env_long("STANDIN_SELECT_DELAY_MS", 0);
  if (const char* v = std::getenv("STANDIN_CA_FILE")) k.ca_file = v;
  if (const char* v = std::getenv("STANDIN_VERSION"); v && *v) k.version = v;
  // Paths as UTF-8 (read through the wide environment on Windows, where the narrow one loses every
  // character outside the ANSI code page, such as the Chinese in a test's temporary folder).
  k.deaf_file = qEnvironmentVariable("STANDIN_DEAF_FILE").toStdString();
  k.fail_run_file = qEnvironmentVariable("STANDIN_FAIL_RUN_FILE").toStdString();
  if (const char* v = std::getenv("STANDIN_HOST_MAP")) {
    std::string all = v;
    std::size_t at = 0;
    while (at <= all.size()) {
      const std::size_t comma = std::min(all.find(',', at), all.size());
      const std::string entry = all.substr(at, comma - at);
      const std::size_t eq = entry.find('=');
      if (eq != std::string::npos && eq > 0) k.host_map[entry.substr(0, eq)] = entry.substr(eq + 1);
      at = comma + 1;
    }
  }
  return k;
}

std::pair<std::string, std::uint16_t> Knobs::map_target(const std::string& host, std::uint16_t port) const {
  auto it = host_map.find(host + ":" + std::to_string(port));
  if (it == host_map.end()) it = host_map.find(host);
  if (it == host_map.end()) return {host, port};
  const std::string& to = it->second;
  const std::size_t colon = to.rfind(':');
  if (colon == std::string::npos) return {to, port};
  return {to.substr(0, colon), static_cast<std::uint16_t>(std::stoi(to.substr(colon + 1)))};
}

}  // namespace orvane::standin

int main(int argc, char** argv) {
  using namespace orvane::standin;
  std::vector<std::string> configs;
  std::string command;
  bool short_version = false;
  // UTF-8 on every system: on Windows argv is in the ANSI code page and loses non-ASCII paths.
  const std::vector<std::string> args = orvane::utf8_arguments(argc, argv);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "-c" || a == "--config") && i + 1 < args.size())
      configs.push_back(args[++i]);
    else if ((a == "-D" || a == "--directory") && i + 1 < args.size()) {
      std::error_code ec;
      const std::string& dir = args[++i];
      std::filesystem::current_path(std::filesystem::path(std::u8string(dir.begin(), dir.end())), ec);
      if (ec) fatal(ec.message());
    } else if (a == "--disable-color")
      g_color = false;
    else if (a == "-n" || a == "--name")
      short_version = true;
    else if (command.empty() && (a == "check" || a == "run" || a == "version"))
      command = a;
    else {
      usage();
      return 1;
    }
  }
  const Knobs knobs = Knobs::from_environment();
  if (command == "version") {
    if (short_version)
      std::cout << knobs.version << "\n";
    else
      std::cout << "sing-box version " << knobs.version << "\n\nEnvironment: stand-in core for tests (not sing-box)\n"
                << "Tags: with_clash_api\nCGO: disabled\n";
    return 0;
  }
  if (command.empty()) {
    usage();
    return 1;
  }
  // STANDIN_CHECK_DELAY_MS=N: `check` takes N ms before it answers (a slow machine or a large profile).
  // STANDIN_CHECK_EXIT_CODE=C: `check` exits with C at once and prints nothing, as a core that cannot
  // run at all does (a library missing, the wrong system).
  if (command == "check") {
    if (const long delay = env_long("STANDIN_CHECK_DELAY_MS", 0); delay > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (const long code = env_long("STANDIN_CHECK_EXIT_CODE", 0); code != 0) return static_cast<int>(code);
  }
  if (configs.empty()) configs.push_back("config.json");
  // Several files are not merged by the stand-in: the last one counts.
  std::vector<std::string> warnings;
  Config cfg;
  try {
    cfg = load_config(configs.back(), warnings);
  } catch (const ConfigError& e) {
    const std::string text = e.what();
    const bool construction = text.rfind("initialize ", 0) == 0 || text.rfind("create clash-server", 0) == 0;
    fatal(command == "run" && construction ? "create service: " + text : text, e.error_line());
  }
  for (const auto& w : warnings) warn(w);
  if (command == "check") return 0;
  if (!knobs.fail_run_file.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(
            std::filesystem::path(std::u8string(knobs.fail_run_file.begin(), knobs.fail_run_file.end())), ec))
      fatal("start service: stand-in told to fail (STANDIN_FAIL_RUN_FILE)");
  }
  try {
    check_start(cfg);
  } catch (const ConfigError& e) {
    fatal(std::string("start service: ") + e.what());
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int code = run(cfg, knobs, argc, argv);
  curl_global_cleanup();
  return code;
}
