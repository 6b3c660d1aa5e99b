/*
 * Writes a default profile, edited by the test if it wants, into a temporary folder and opens a
 * real MainWindow on it with a shared FakeBackend as its core. The accessors reach through that
 * window to its widgets and its connection controller, so a test clicks and reads what the window
 * itself uses. The window is built after the folder and the backend, and destroyed before them.
 */
#pragma once
// A main window on a profile of the test's own, with the fake core behind it.
#include <QLabel>
#include <QStackedWidget>
#include <fstream>
#include <memory>

#include "fake_backend.h"
#include "store/config_store.h"
#include "ui/main_window.h"
#include "ui/pages/dashboard_page.h"
#include "ui/widgets/switch_button.h"
#include "ui/widgets/toast.h"
#include "ui_test_util.h"

namespace orvane::test {

inline Json node(const std::string& id, const std::string& name) {
  return Json{{"id", id}, {"name", name}, {"type", "socks"}, {"server", "proxy.corp.example"}, {"port", 1080}};
}

class WindowFixture {
 public:
  // `change` edits the default profile before the window loads it.
  explicit WindowFixture(const std::function<void(Json&)>& change = {}, std::optional<bool> tray = true) {
    Json profile = default_profile();
    if (change) change(profile);
    const std::string bytes = _profile_bytes(profile);
    // The unnamed stream closes at the end of this statement, so the bytes are on disk before the
    // window gets the path.
    std::ofstream(dir.path() / "profiles.json", std::ios::binary) << bytes;
    MainWindow::Options options;
    options.backend = backend;
    options.tray = tray;
    options.profile_path = QString::fromStdString(path_utf8(dir.path() / "profiles.json"));
    window = std::make_unique<MainWindow>(options);
    window->show();
    (void)QTest::qWaitForWindowExposed(window.get());
  }
  ~WindowFixture() { window.reset(); }

  DashboardPage* dash() const { return window->dashboard(); }
  SwitchButton* sw() const { return dash()->switch_button(); }
  void click_switch() const { QTest::mouseClick(sw(), Qt::LeftButton); }
  // Empty while the toast is hidden, so text left over from an earlier message never matches.
  QString toast_text() const { return window->toast()->isVisible() ? window->toast()->text() : QString(); }
  bool connected() const { return window->control().state() == ConnectionController::State::connected; }
  // The profile's settings as the file on disk holds them now.
  Json saved_settings() const { return Json::parse(file_bytes(dir.path() / "profiles.json"))["settings"]; }
  // The state alone is not enough: a worker may still be finishing.
  bool disconnected() const {
    return window->control().state() == ConnectionController::State::disconnected &&
           !window->control().worker_running();
  }

  TempDir dir{"window"};
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::unique_ptr<MainWindow> window;
};

}  // namespace orvane::test
