// The core manager in the real window offscreen: a first connect without a core shows the dialog,
// "自动下载（推荐）" installs the core from the local releases server and the connect goes on; the
// about page's "检查核心更新" and "回退到上一版本"; the settings page's download prefix. Screenshots
// of the dialogs and the page in both themes.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "../ui/engine_window.h"
#include "../ui/window_fixture.h"
#include "core_fixture.h"
#include "coremgr/core_installer.h"
#include "net/http_client.h"
#include "store/config_store.h"
#include "ui/coremgr/core_actions.h"
#include "ui/coremgr/core_flow.h"
#include "ui/pages/about_page.h"
#include "ui/pages/settings_page.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::ReleaseServer;

// Hidden buttons are passed over, and a button counts as visible only once its window is shown, so
// call this after the dialog has appeared. Null when nothing matches.
QPushButton* button_with_text(QWidget* w, const QString& text) {
  for (auto* b : w->findChildren<QPushButton*>())
    if (b->text() == text && b->isVisible()) return b;
  return nullptr;
}

// Empty when the dialog has no such label. The tests below wait for a text that is not empty, so a
// dialog of another kind ends in a timeout there.
QString message_of(QDialog* d) {
  auto* l = d->findChild<QLabel*>(QStringLiteral("MsgBody"));
  return l ? l->text() : QString();
}

class CoreWindow : public ::testing::Test {
 protected:
  // Runs once, before any test of the suite makes a request: the HTTPS client has to accept the
  // local server's certificate, and the CA file is set for the whole process, not for one window.
  static void SetUpTestSuite() {
    net::global_init();
    net::_set_ca_file_for_tests(test::test_ca_file());
  }
  // A failed query comes back as its error in brackets, which can equal no version, so a failed
  // comparison prints the reason.
  std::string version_of(const fs::path& exe) {
    const auto v = coremgr::query_core_version(exe);
    return v ? v->text() : "(" + v.error() + ")";
  }
  // The releases are built for the machine running the test, since the manager takes only assets
  // for its own platform.
  const std::string platform_ = coremgr::this_platform().suffix();
  ReleaseServer server_;
  test::TempDir res_{"res"};
  test::TempDir data_{"data"};
};

TEST_F(CoreWindow, AFirstConnectWithoutACoreDownloadsItAndGoesOn) {
  server_.set({ReleaseServer::release("1.13.2", platform_)});
  Json profile = default_profile();
  // The test starts no proxy on this port; the node is there to give the profile something to
  // connect with.
  profile["proxies"] = Json::array({Json{{"id", "5a5a5a5a5a5a"},
                                         {"name", "本地 socks"},
                                         {"type", "socks"},
                                         {"server", "127.0.0.1"},
                                         {"port", test::free_port()}}});
  // Set before the window opens, because the profile is handed over at that point.
  profile["settings"]["core_release_api"] = server_.base();
  test::use_free_ports(profile);
  auto window = test::open_engine_window(res_.path(), data_.path(), profile);
  CoreFlow* flow = window->core_flow();
  // Makes the temporary folder stand for the program's folder, so the core lands in its "core"
  // sub-folder, where the last check looks. It has to come before the click that starts the
  // lookup.
  flow->_set_program_dir_for_tests(res_.path());

  QTest::mouseClick(window->dashboard()->switch_button(), Qt::LeftButton);
  // The pointer is tested first because there is no dialog until the connect has found that the
  // core is missing.
  ASSERT_TRUE(test::wait_for([&] { return flow->missing_dialog() && flow->missing_dialog()->isVisible(); }, 30000));
  QDialog* dlg = flow->missing_dialog();
  EXPECT_EQ(dlg->windowTitle(), QStringLiteral("未找到 sing-box 核心"));
  for (const char* text : {"自动下载（推荐）", "选择已有文件…", "打开核心文件夹"})
    EXPECT_NE(button_with_text(dlg, QString::fromUtf8(text)), nullptr) << text;
  EXPECT_FALSE(window->toast()->isVisible()) << "the dialog instead of the toast";
  test::save_shot(dlg, "core_missing_light");
  // The theme is switched while the dialog is open, then set back to light so that the next
  // "_light" shot is true to its name.
  window->_apply_theme(QStringLiteral("dark"));
  test::save_shot(dlg, "core_missing_dark");
  window->_apply_theme(QStringLiteral("light"));

  QTest::mouseClick(button_with_text(dlg, QStringLiteral("自动下载（推荐）")), Qt::LeftButton);
  // Checked without waiting: the progress dialog must exist by the time the click returns.
  ASSERT_NE(flow->progress_dialog(), nullptr);
  test::save_shot(flow->progress_dialog(), "core_download_light");
  window->_apply_theme(QStringLiteral("dark"));
  test::save_shot(flow->progress_dialog(), "core_download_dark");
  window->_apply_theme(QStringLiteral("light"));
  // Both conditions are needed, as the state alone may say connected while the worker is still
  // finishing. The minute covers the download, the checks and the core's start; on a timeout the
  // toast's text is printed as the likely reason.
  ASSERT_TRUE(test::wait_for(
      [&] {
        return window->control().state() == ConnectionController::State::connected &&
               !window->control().worker_running();
      },
      60000))
      << window->toast()->text().toStdString();
  EXPECT_EQ(version_of(res_.path() / "core" / test::core_exe_name()), "1.13.2");
  window.reset();
}

TEST_F(CoreWindow, AboutPageUpdatesTheCoreAndRollsBack) {
  // A core from an earlier install, older than the release on offer.
  test::TempDir chosen("chosen");
  // 1.12.5 is chosen to lie inside the supported range, since install_file refuses versions
  // outside it, and below the 1.14.1 on offer, so that there is an update to find.
  test::write_bytes(chosen.path() / "sing-box-old", test::packaged_standin("1.12.5"));
  // The version check runs the file, so it needs the execute permission.
  fs::permissions(chosen.path() / "sing-box-old", fs::perms::owner_all);
  coremgr::CoreContext ctx;
  ctx.program_dir = res_.path();
  ASSERT_TRUE(coremgr::install_file(chosen.path() / "sing-box-old", ctx));
  server_.set({ReleaseServer::release("1.14.1", platform_)});

  test::WindowFixture fx([&](Json& p) { p["settings"]["core_release_api"] = server_.base(); });
  CoreFlow* flow = fx.window->core_flow();
  flow->_set_program_dir_for_tests(res_.path());
  fx.window->_goto(QStringLiteral("about"));
  auto* actions = fx.window->about_page()->findChild<CoreActions*>();
  ASSERT_NE(actions, nullptr);
  // The program folder was changed after the window had been built, so the actions have to look
  // again before their buttons are judged.
  actions->refresh();
  // The install above replaced no core, so there is no earlier one to go back to.
  EXPECT_FALSE(actions->rollback_button()->isVisible()) << "nothing kept yet";
  EXPECT_EQ(actions->check_button()->text(), QStringLiteral("检查核心更新"));

  QString question, answer;
  // Handlers are registered before the click that opens their dialog. The second is registered
  // inside the first, so it gets the result dialog and not the question. Both write to locals by
  // reference, which is why the test waits for `answer` before going on.
  test::on_next_modal([&](QDialog* d) {
    question = message_of(d);
    test::save_shot(d, "core_update_question_light");
    QTest::mouseClick(test::button_named(d, "MsgOk"), Qt::LeftButton);
    test::on_next_modal([&](QDialog* done) {
      answer = message_of(done);
      QTest::mouseClick(test::button_named(done, "MsgOk"), Qt::LeftButton);
    });
  });
  QTest::mouseClick(actions->check_button(), Qt::LeftButton);
  // An empty question in the failure message means that the first dialog never came up.
  ASSERT_TRUE(test::wait_for([&] { return !answer.isEmpty(); }, 60000)) << question.toStdString();
  EXPECT_TRUE(question.contains(QStringLiteral("可安装 sing-box 1.14.1"))) << question.toStdString();
  EXPECT_TRUE(question.contains(QStringLiteral("当前为 sing-box 1.12.5"))) << question.toStdString();
  EXPECT_TRUE(answer.contains(QStringLiteral("已安装 sing-box 1.14.1"))) << answer.toStdString();
  const fs::path exe = res_.path() / "core" / test::core_exe_name();
  EXPECT_EQ(version_of(exe), "1.14.1");
  // The file line follows the install (the window was opened with the test folder's core).
  EXPECT_EQ(fx.window->about_page()->core_file_text(),
            QStringLiteral("核心文件：") + QDir::toNativeSeparators(QString::fromStdString(test::path_utf8(exe))));
  // The update kept 1.12.5, so the button appears now; it is waited for because it may follow the
  // result dialog by a moment.
  ASSERT_TRUE(test::wait_for([&] { return actions->rollback_button()->isVisible(); }, 2000));
  test::save_shot(fx.window.get(), "about_core_light");
  fx.window->_apply_theme(QStringLiteral("dark"));
  test::save_shot(fx.window.get(), "about_core_dark");

  // Checking again: nothing newer.
  answer.clear();
  // One handler is enough: the server still lists only 1.14.1, so the check goes straight to its
  // result without a question.
  test::on_next_modal([&](QDialog* d) {
    answer = message_of(d);
    QTest::mouseClick(test::button_named(d, "MsgOk"), Qt::LeftButton);
  });
  QTest::mouseClick(actions->check_button(), Qt::LeftButton);
  ASSERT_TRUE(test::wait_for([&] { return !answer.isEmpty(); }, 30000));
  EXPECT_TRUE(answer.contains(QStringLiteral("已是适用的最新版本（sing-box 1.14.1）"))) << answer.toStdString();

  // The wait below ends as soon as `answer` has text, so the text of the previous dialog must go
  // first.
  answer.clear();
  // Again two dialogs, a confirmation and then the result; only the result's text is checked.
  test::on_next_modal([&](QDialog* d) {
    QTest::mouseClick(test::button_named(d, "MsgOk"), Qt::LeftButton);
    test::on_next_modal([&](QDialog* done) {
      answer = message_of(done);
      QTest::mouseClick(test::button_named(done, "MsgOk"), Qt::LeftButton);
    });
  });
  QTest::mouseClick(actions->rollback_button(), Qt::LeftButton);
  ASSERT_TRUE(test::wait_for([&] { return !answer.isEmpty(); }, 30000));
  EXPECT_TRUE(answer.contains(QStringLiteral("已回退到 sing-box 1.12.5"))) << answer.toStdString();
  // The kept copy is back in use, though the server never offered 1.12.5.
  EXPECT_EQ(version_of(exe), "1.12.5");
}

// The rows share one window and one settings file, so their order matters: the empty text comes
// after a saved prefix and thereby proves that clearing the field removes the key.
TEST_F(CoreWindow, SettingsKeepTheDownloadPrefixOnlyWhenItIsHttps) {
  test::WindowFixture fx;
  fx.window->_goto(QStringLiteral("settings"));
  SettingsPage* page = fx.window->settings_page();
  QLineEdit* field = page->core_prefix_field();
  ASSERT_NE(field, nullptr);
  struct Case {
    QString text;
    bool saved;
    // Compared only in the rows that are saved; the refused row is judged by its toast.
    Json stored;  // null: the key is absent
  };
  const Case cases[] = {
      {QStringLiteral("http://mirror.example/"), false, nullptr},
      {QStringLiteral(" https://mirror.example/ "), true, "https://mirror.example/"},
      {QString(), true, nullptr},
  };
  for (const auto& c : cases) {
    field->setText(c.text);
    page->_save_settings();
    const Json saved = fx.saved_settings();
    if (c.saved) {
      const auto it = saved.find("core_download_prefix");
      EXPECT_EQ(it == saved.end() ? Json(nullptr) : *it, c.stored) << c.text.toStdString();
    } else {
      EXPECT_EQ(fx.toast_text(), QStringLiteral("核心下载加速前缀需以 https:// 开头"));
    }
  }
  // Only fills the field for the screenshots; it is not saved.
  field->setText(QStringLiteral("https://mirror.example/"));
  test::save_shot(fx.window.get(), "settings_core_prefix_light");
  fx.window->_apply_theme(QStringLiteral("dark"));
  test::save_shot(fx.window.get(), "settings_core_prefix_dark");
}

}  // namespace
}  // namespace orvane
