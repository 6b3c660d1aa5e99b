// Engine tests run with an application object and an isolated GNOME settings store (on Windows: the
// Internet Settings proxy values cleared for the run and put back at its end). The binary doubles as a client that a
// test kills:
//   --engine-client RESOURCE_DIR DATA_DIR   starts the stand-in core, prints its id, then waits
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <iostream>

#include "engine/engine.h"
#include "platform/process.h"
#include "support/desktop_settings.h"
#include "support/test_support.h"

namespace {

int engine_client(const std::string& res, const std::string& data) {
  orvane::Engine::Paths paths;
  paths.resource_dir = orvane::test::utf8_path(res);
  paths.data_dir = orvane::test::utf8_path(data);
  paths.core_log = paths.data_dir / "core-client.log";
  orvane::Engine engine(paths, [](const std::string&) {});
  orvane::ProfileSnapshot profile;
  profile.nodes.push_back(
      orvane::Json{{"id", "c1"}, {"name", "c1"}, {"type", "socks"}, {"server", "127.0.0.1"}, {"port", 1080}});
  profile.settings = orvane::Json{{"mixed_port", 30000}, {"api_port", 31000}};
  const auto r = engine.start(profile, /*manage_proxy=*/false);
  if (!r.ok) {
    std::cout << "failed: " << r.message << std::endl;
    return 1;
  }
  std::cout << engine.core_pid() << std::endl;
  orvane::sleep_ms(600000);  // killed by the test long before
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  if (argc == 4 && std::string(argv[1]) == "--engine-client") {
    const auto args = orvane::utf8_arguments(argc, argv);  // the folders' names are not ASCII
    return engine_client(args[2], args[3]);
  }
  const orvane::test::FreshInternetSettings internet_settings;
#else
  orvane::test::use_isolated_desktop_settings();
  if (argc == 4 && std::string(argv[1]) == "--engine-client") return engine_client(argv[2], argv[3]);
#endif
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
