#pragma once
// A core supervisor wired to the stand-in core: a resource folder with the stand-in as
// core/sing-box, a data folder, a core log, a message log the test can read, and the system proxy
// calls recorded (they still reach the isolated GNOME settings store).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "platform/process.h"
#include "platform/system_proxy.h"
#include "standin/standin_harness.h"
#include "support/test_support.h"

namespace orvane::test {

// Waits (bounded) until process `pid` has ended; the waiting thread is left to finish on its own.
inline bool ends_within(ProcessId pid, int timeout_ms) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([pid, done] {
    wait_for_process_exit(pid);
    done->set_value();
  }).detach();
  return ended.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
}

// The stand-in as res/core/<the core's file name>, with what it loads on Windows.
inline void install_standin(const std::filesystem::path& res) { install_standin_core(res / "core"); }

// Settings that send local traffic through the nodes (the LAN rule is off) and prefer free ports.
inline Json test_settings(int mixed_port = 0, int api_port = 0) {
  Json rules = Json::object();
  for (const char* k : {"ads", "cn_direct", "streaming", "lan", "privacy"}) rules[k] = false;
  Json s = Json::object();
  s["mixed_port"] = mixed_port ? mixed_port : free_port();
  s["api_port"] = api_port ? api_port : free_port();
  s["rules"] = rules;
  return s;
}

inline Json socks_node(const std::string& id, int port, const std::string& user = "u", const std::string& pass = "p") {
  return Json{{"id", id},     {"name", "socks-" + id}, {"type", "socks"}, {"server", "127.0.0.1"},
              {"port", port}, {"username", user},      {"password", pass}};
}
inline Json http_node(const std::string& id, int port, const std::string& user = "u", const std::string& pass = "p") {
  return Json{{"id", id},     {"name", "http-" + id}, {"type", "http"},  {"server", "127.0.0.1"},
              {"port", port}, {"username", user},     {"password", pass}};
}
// A node the core refuses when constructing it (unknown shadowsocks method).
inline Json bad_ss_node(const std::string& id, bool from_subscription = false) {
  Json n{{"id", id},     {"name", "坏节点-" + id},   {"type", "shadowsocks"}, {"server", "127.0.0.1"},
         {"port", 8388}, {"method", "aes-128-cfbx"}, {"password", "x"}};
  if (from_subscription) n["source_sub"] = "sub1";
  return n;
}

struct ProxyCall {
  bool enable;
  int port;
  bool core_running;  // whether the core still ran when the call was made
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    install_standin(res_.path());
    engine_ = make_engine();
  }
  void TearDown() override { engine_.reset(); }

  std::unique_ptr<Engine> make_engine() {
    Engine::Paths paths;
    paths.data_dir = data_.path();
    paths.resource_dir = res_.path();
    paths.core_log = data_.path() / "logs" / "core-today.log";
    paths.set_proxy = [this](bool enable, int port) {
      {
        std::lock_guard lock(mutex_);
        proxy_calls_.push_back({enable, port, engine_ && engine_->running()});
      }
      return set_system_proxy(enable, port);
    };
    auto engine = std::make_unique<Engine>(paths, [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      messages_.push_back(text);
    });
    engine->_set_wait_scale_for_tests(0.2);
    return engine;
  }

  ProfileSnapshot profile(std::vector<Json> nodes, Json settings = test_settings(),
                          std::optional<std::string> selected = std::nullopt) {
    ProfileSnapshot p;
    p.nodes = std::move(nodes);
    p.settings = std::move(settings);
    p.selected = std::move(selected);
    return p;
  }

  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  bool logged(const std::string& needle) {
    for (const auto& m : messages())
      if (m.find(needle) != std::string::npos) return true;
    return false;
  }
  std::vector<ProxyCall> proxy_calls() {
    std::lock_guard lock(mutex_);
    return proxy_calls_;
  }

  TempDir res_{"res"};
  TempDir data_{"data"};
  std::unique_ptr<Engine> engine_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<ProxyCall> proxy_calls_;
};

}  // namespace orvane::test
