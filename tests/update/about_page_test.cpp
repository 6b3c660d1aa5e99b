// The about page and the update flow in the real window offscreen: check → question → download
// dialog → hand-over to the installer script (the script is written for real; only the process
// start is stubbed), the mandatory update, "已暂存", refusals, and screenshots of the page and each
// dialog in both themes.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <cstdlib>

#include "../ui/window_fixture.h"
#include "log/app_logger.h"
#include "net/http_client.h"
#include "platform/script_launch.h"
#include "ui/pages/about_page.h"
#include "ui/pages/update_flow.h"
#include "update/update_script.h"
#include "update_test_support.h"

namespace orvane::test {
namespace {

std::string sha256_hex(const std::string& data) {
  return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Sha256).toHex().toStdString();
}

QString body_of(QDialog* d) {
  // The box shows the caller's plain text escaped inside one pre-wrapped block.
  auto* l = d->findChild<QLabel*>(QStringLiteral("MsgBody"));
  if (!l) return {};
  QString t = l->text();
  t = t.mid(t.indexOf(QLatin1Char('>')) + 1);
  t.chop(QStringLiteral("</div>").size());
  return t.replace(QStringLiteral("&lt;"), QStringLiteral("<"))
      .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
      .replace(QStringLiteral("&quot;"), QStringLiteral("\""))
      .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
}

void click(QDialog* d, const char* name) {
  if (auto* b = button_named(d, name)) QTest::mouseClick(b, Qt::LeftButton);
}

class AboutFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net::global_init();
    net::_set_ca_file_for_tests(test_ca_file());
  }
  AboutFlow() {
    setenv("TMPDIR", tmp.str().c_str(), 1);  // the update folder goes here
    updater::_set_script_launcher_for_tests([this](const std::string& script, std::string*) {
      // Whether the window had stopped its workers and the core when the script was started.
      bool handed_over = false;
      for (const auto& e : app_logger::recent_buffer())
        handed_over |= e.message == QStringLiteral("安装更新：停止核心并恢复直连");
      launched.push_back({script, handed_over});
      return true;
    });
  }
  ~AboutFlow() override {
    updater::_set_script_launcher_for_tests({});
    fx.reset();
    unsetenv("TMPDIR");
  }
  // The window, its update server setting pointing at the local server.
  void open_window(const QString& theme) {
    fx = std::make_unique<WindowFixture>([&](Json& p) {
      p["settings"]["update_base"] = server.base().toStdString();
      p["settings"]["theme"] = theme.toStdString();
    });
    fx->window->_goto(QStringLiteral("about"));
  }
  AboutPage* page() const { return fx->window->about_page(); }
  QPushButton* button() const { return page()->update_button(); }
  QString package() const { return QDir(updater::update_dir()).filePath(QStringLiteral("new.zip")); }
  void publish(const std::string& entry, const std::string& top = "") {
    const std::string platform = host_platform();
    server.publish("{\"" + platform + "\":{" + entry + "}" + (top.empty() ? "" : "," + top) + "}",
                   keys.pair.secret_key);
  }

  TempDir tmp{"about-tmp"};
  TestKeys keys;
  UpdateServer server;
  std::unique_ptr<WindowFixture> fx;
  std::vector<std::pair<std::string, bool>> launched;  // the script, and whether the hand-over came first
};

TEST_F(AboutFlow, PageShowsVersionsAndCoreFile) {
  open_window(QStringLiteral("light"));
  EXPECT_EQ(page()->version_line_text(), QStringLiteral("版本 1.4.18  ·  Linux 桌面版"));
  EXPECT_TRUE(page()->core_line_text().endsWith(QStringLiteral("界面：Qt ") + QString::fromLatin1(qVersion())));
  EXPECT_TRUE(page()->core_line_text().startsWith(QStringLiteral("核心：sing-box")));
  bool core_file_shown = false;
  for (auto* l : page()->findChildren<QLabel*>()) core_file_shown |= l->text().startsWith(QStringLiteral("核心文件："));
  EXPECT_TRUE(core_file_shown);
  EXPECT_TRUE(button()->isEnabled());
  EXPECT_GE(button()->minimumWidth(), 190);
  save_shot(fx->window.get(), "about_light");
  fx->window->_apply_theme(QStringLiteral("dark"));
  save_shot(fx->window.get(), "about_dark");
}

TEST_F(AboutFlow, BuildWithoutKeySaysUpdatesAreNotAvailable) {
  updater::_set_public_key_for_tests(QStringLiteral("-"));
  open_window(QStringLiteral("light"));
  EXPECT_FALSE(button()->isEnabled());
  bool said = false;
  for (auto* l : page()->findChildren<QLabel*>()) said |= l->text() == QStringLiteral("此版本不提供在线更新");
  EXPECT_TRUE(said);
  save_shot(fx->window.get(), "about_no_updates_light");
}

// The whole road in both themes: the question, the download with its progress, "下载完成", and
// "立即重启" writes the script, starts it and quits the program.
TEST_F(AboutFlow, CheckDownloadAndHandOver) {
  for (const QString& theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
    const std::string pkg(2 * 1024 * 1024 + 17, 'z');
    server.put("/pkg/new-1.5.0.zip", pkg);
    publish("\"version\":\"1.5.0\",\"url\":\"pkg/new-1.5.0.zip\",\"size\":" + std::to_string(pkg.size()) +
            ",\"sha256\":\"" + sha256_hex(pkg) + "\",\"releaseNotes\":\"修复若干问题\"");
    launched.clear();
    open_window(theme);
    const std::string t = theme.toStdString();
    QString question, done;
    on_next_modal([&](QDialog* d) {
      question = body_of(d);
      save_shot(d, "update_found_" + t);
      on_next_modal([&](QDialog* d2) {
        done = body_of(d2);
        save_shot(d2, "update_downloaded_" + t);
        click(d2, "MsgOk");  // 立即重启
      });
      click(d, "MsgOk");  // 立即更新
    });
    QTest::mouseClick(button(), Qt::LeftButton);
    EXPECT_FALSE(button()->isEnabled());
    EXPECT_EQ(button()->text(), QStringLiteral("正在检查…"));
    ASSERT_TRUE(wait_for([&] { return !launched.empty(); }, 60000)) << t;
    ASSERT_NE(page()->flow()->download_dialog(), nullptr);
    EXPECT_EQ(question,
              QStringLiteral("发现新版本 v1.5.0（2.0 MB），是否立即下载并更新？\n\n更新内容：\n修复若干问题"));
    EXPECT_EQ(done, QStringLiteral("新版本已下载完成。\n点击“立即重启”将关闭软件、自动替换文件并重新启动。"));
    EXPECT_EQ(page()->flow()->download_bar()->value(), 100);
    EXPECT_FALSE(page()->flow()->download_dialog()->isVisible());
    EXPECT_TRUE(button()->isEnabled());
    // Relative to the update server's base address; once per run of the loop.
    EXPECT_EQ(server.hits("/pkg/new-1.5.0.zip"), theme == QStringLiteral("light") ? 1 : 2);
    // The script was written for the verified package; the program then quits.
    ASSERT_EQ(launched.size(), 1u);
    QFile script(QString::fromStdString(launched[0].first));
    ASSERT_TRUE(script.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(script.readAll()).contains(package()));
    EXPECT_EQ(QFileInfo(QString::fromStdString(launched[0].first)).absolutePath(), updater::update_dir());
    EXPECT_TRUE(launched[0].second);  // workers and core stopped before the script started
    EXPECT_TRUE(fx->window->quitting());
  }
}

// The download dialog shows the progress; closing it only hides it.
TEST_F(AboutFlow, DownloadDialogProgressInBothThemes) {
  for (const QString& theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
    const std::string half(512 * 1024, 'h');  // half of the announced length, then the server stalls
    server.put("/slow.zip", Reply{200, {{"Content-Length", std::to_string(2 * half.size())}}, half, true});
    publish("\"version\":\"2.0.0\",\"url\":\"slow.zip\",\"sha256\":\"00\",\"size\":" + std::to_string(2 * half.size()));
    open_window(theme);
    on_next_modal([](QDialog* d) { click(d, "MsgOk"); });
    QTest::mouseClick(button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for(
        [&] {
          return page()->flow()->download_status() &&
                 page()->flow()->download_status()->text().contains(QStringLiteral("50%"));
        },
        30000));
    EXPECT_EQ(page()->flow()->download_status()->text(), QStringLiteral("已下载 0.5 / 1.0 MB（50%）"));
    EXPECT_EQ(page()->flow()->download_bar()->value(), 50);
    save_shot(page()->flow()->download_dialog(), "update_progress_" + theme.toStdString());
    page()->flow()->download_dialog()->close();
    EXPECT_TRUE(page()->flow()->downloading());
    // A second check brings the running download back instead of starting another.
    QTest::mouseClick(button(), Qt::LeftButton);
    EXPECT_TRUE(page()->flow()->download_dialog()->isVisible());
    EXPECT_FALSE(page()->flow()->checking());
    fx.reset();  // the window's end cancels the download
  }
}

// minVersion above the running version: a question that Esc cannot close; "稍后再说" after the
// download keeps the package.
TEST_F(AboutFlow, MandatoryUpdateThenLater) {
  for (const QString& theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
    const std::string pkg(100 * 1024, 'm');
    server.put("/m.zip", pkg);
    publish("\"version\":\"1.6.0\",\"url\":\"" + server.url("/m.zip") + "\",\"sha256\":\"" + sha256_hex(pkg) +
                "\",\"size\":" + std::to_string(pkg.size()),
            "\"minVersion\":\"1.4.19\",\"releaseNotes\":\"安全更新\"");
    open_window(theme);
    const std::string t = theme.toStdString();
    QString forced, stored;
    bool survived_escape = false;
    on_next_modal([&](QDialog* d) {
      forced = body_of(d);
      QTest::keyClick(d, Qt::Key_Escape);
      d->close();
      survived_escape = d->isVisible();
      save_shot(d, "update_mandatory_" + t);
      on_next_modal([&](QDialog* d2) {
        on_next_modal([&](QDialog* d3) {
          stored = body_of(d3);
          save_shot(d3, "update_stored_" + t);
          click(d3, "MsgOk");
        });
        click(d2, "MsgCancel");  // 稍后再说
      });
      click(d, "MsgOk");
    });
    QTest::mouseClick(button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return !stored.isEmpty(); }, 60000)) << t;
    EXPECT_TRUE(survived_escape);
    EXPECT_EQ(forced, QStringLiteral("当前版本过低，必须更新到 v1.6.0 才能继续使用。\n\n更新内容：\n安全更新"));
    EXPECT_EQ(stored, QStringLiteral("安装包已暂存，可稍后重新检查更新。"));
    EXPECT_TRUE(QFileInfo::exists(package()));
    EXPECT_TRUE(launched.empty());
    EXPECT_FALSE(fx->window->quitting());
  }
}

// No newer version, a refused manifest and a failed download each end in their box; the refused
// manifest downloads nothing.
TEST_F(AboutFlow, UpToDateRefusedAndFailed) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    QString body;
  };
  const std::vector<Case> cases = {
      {"up_to_date", [&] { publish("\"version\":\"1.4.18\",\"url\":\"p.zip\""); },
       QStringLiteral("当前已是最新版本（v1.4.18）。")},
      {"refused",
       [&] {
         server.publish(R"({"version":"9.0.0","linux":{"url":"p.zip"},"windows":{"url":"p.zip"}})",
                        signing::generate_key_pair().secret_key);
       },
       QStringLiteral("检查更新失败：更新清单签名无效，已拒绝")},
      {"checksum",
       [&] {
         server.put("/p.zip", "package");
         publish("\"version\":\"9.0.0\",\"url\":\"p.zip\",\"sha256\":\"ABCDEF\",\"size\":7");
       },
       QStringLiteral("安装包校验失败（SHA256 不一致），已中止")},
  };
  for (const QString& theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
    open_window(theme);
    for (const Case& c : cases) {
      c.setup();
      QString shown;
      const auto answer = [&, name = std::string(c.name)](QDialog* d) {
        shown = body_of(d);
        save_shot(d, "update_" + name + "_" + theme.toStdString());
        click(d, "MsgOk");
      };
      if (std::string(c.name) == "checksum")
        on_next_modal([&](QDialog* d) { on_next_modal(answer), click(d, "MsgOk"); });
      else
        on_next_modal(answer);
      QTest::mouseClick(button(), Qt::LeftButton);
      ASSERT_TRUE(wait_for([&] { return !shown.isEmpty(); }, 60000)) << c.name;
      EXPECT_EQ(shown, c.body) << c.name;
      EXPECT_TRUE(wait_for([&] { return button()->isEnabled(); }));
      EXPECT_EQ(button()->text(), QStringLiteral("检查更新"));
    }
    EXPECT_FALSE(QFileInfo::exists(package()));
    EXPECT_EQ(server.hits("/p.zip"), theme == QStringLiteral("light") ? 1 : 2);  // only the checksum case
  }
}

}  // namespace
}  // namespace orvane::test
