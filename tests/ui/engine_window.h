#pragma once
// The real window over the real core supervisor, with the stand-in core installed as the program's
// core: what the suites that run a live core through the window share.
#include <QString>
#include <filesystem>
#include <fstream>
#include <memory>

#include "standin/standin_harness.h"
#include "store/config_store.h"
#include "ui/engine_backend.h"
#include "ui/main_window.h"

namespace orvane::test {

// The profile's mixed and controller ports set to free ones.
inline void use_free_ports(Json& profile) {
  profile["settings"]["mixed_port"] = free_port();
  profile["settings"]["api_port"] = free_port();
}

// Every rule group off: the configuration then needs no rule sets.
inline void use_no_rules(Json& profile) {
  for (const char* k : {"ads", "cn_direct", "streaming", "lan", "privacy"}) profile["settings"]["rules"][k] = false;
}

// Writes `profile` as the profile file in `data` and opens the window on it, shown, with a tray
// icon; its engine looks for the core in `res`/core.
inline std::unique_ptr<MainWindow> open_engine_window(const std::filesystem::path& res,
                                                      const std::filesystem::path& data, const Json& profile) {
  std::ofstream(data / "profiles.json", std::ios::binary) << _profile_bytes(profile);
  MainWindow::Options options;
  options.backend = make_engine_backend([](const std::string&) {}, res);
  options.tray = true;
  options.profile_path = QString::fromStdString(path_utf8(data / "profiles.json"));
  auto window = std::make_unique<MainWindow>(options);
  window->show();
  return window;
}

}  // namespace orvane::test
