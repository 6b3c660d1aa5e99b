// The rules page offscreen: what it shows for a profile, what "保存规则" stores, and that the
// next configuration routes as the chosen mode says (the engine's golden file of each mode).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <fstream>

#include "engine/core_config.h"
#include "ui/pages/rules_page.h"
#include "window_fixture.h"

namespace orvane {
namespace {

// Drives the rules page from stored profile to screen, back to the store, and on to the core
// configuration. The tests set the mode box and the group boxes, press save, and compare the
// toast, the saved settings and the written file. These keys name the five group boxes and are
// also the keys of the stored \"rules\" map; the expected ticks of each case are listed in this
// order.
const char* const KEYS[] = {"ads", "cn_direct", "streaming", "lan", "privacy"};

TEST(RulesPage, ShowsTheStoredChoicesAndSavesAllFiveGroups) {
  struct Case {
    const char* name;
    std::function<void(Json&)> profile;
    int mode_index;
    std::vector<bool> ticked;
  };
  const Case cases[] = {
      {"fresh profile", {}, 0, {true, true, true, true, true}},
      {"global proxy, two groups off",
       [](Json& p) {
         p["settings"]["rule_mode"] = "proxy";
         // Only two keys are stored; the other three are absent and count as on. In the order of
         // KEYS that gives off, on, on, off, on.
         p["settings"]["rules"] = Json{{"ads", false}, {"lan", false}};
       },
       1,
       {false, true, true, false, true}},
      {"unknown mode and an empty map",
       [](Json& p) {
         // A mode that the box does not offer is shown as the first item, and the save below then
         // replaces \"gaming\" with the value of that item.
         p["settings"]["rule_mode"] = "gaming";
         p["settings"]["rules"] = Json::object();
       },
       0,
       {true, true, true, true, true}},
      {"direct", [](Json& p) { p["settings"]["rule_mode"] = "direct"; }, 2, {true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WindowFixture f(c.profile);
    RulesPage* page = f.window->rules_page();
    EXPECT_EQ(page->mode_box()->currentIndex(), c.mode_index);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(page->rule_box(QLatin1String(KEYS[i]))->isChecked(), c.ticked[i]) << KEYS[i];

    // Saving without changes stores the mode shown and all five keys.
    QTest::mouseClick(page->save_button(), Qt::LeftButton);
    EXPECT_EQ(f.toast_text(), QStringLiteral("规则已保存"));
    const Json settings = f.saved_settings();
    // The expected mode is taken from the item shown, not from the profile, so the unknown mode is
    // covered by the same check.
    EXPECT_EQ(settings["rule_mode"], page->mode_box()->currentData().toString().toStdString());
    ASSERT_EQ(settings["rules"].size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(settings["rules"][KEYS[i]], Json(bool(c.ticked[i]))) << KEYS[i];
  }
}

// \"lan\" is used twice in the settings: as a value of \"rule_mode\" and as a key of \"rules\".
// The test turns the group off while the mode of the same name is chosen, and both must be stored
// side by side.
TEST(RulesPage, NothingChangesBeforeSaveAndTheLanGroupIsNotTheLanMode) {
  test::WindowFixture f;
  RulesPage* page = f.window->rules_page();
  page->mode_box()->setCurrentIndex(2);
  page->rule_box(QStringLiteral("lan"))->setChecked(false);
  // A fresh profile has neither key, so their absence shows that the clicks alone reached neither
  // the store nor the saved settings.
  EXPECT_FALSE(f.window->store().settings().contains("rule_mode"));
  EXPECT_FALSE(f.saved_settings().contains("rules"));

  // The first item is chosen again before saving, so the earlier choice of item 2 must leave no
  // trace: \"lan\" is stored.
  page->mode_box()->setCurrentIndex(0);
  QTest::mouseClick(page->save_button(), Qt::LeftButton);
  const Json settings = f.saved_settings();
  EXPECT_EQ(settings["rule_mode"], "lan");
  EXPECT_EQ(settings["rules"]["lan"], false);
}

// Each mode chosen on the page and saved gives the configuration of the engine's golden file for
// that mode (same nodes, every rule-set file present).
TEST(RulesPage, SavedModeGivesTheGoldenConfigurationOfThatMode) {
  const Json nodes = Json::parse(
      R"([{"id":"000000000001","type":"trojan","name":"t","server":"t.example","port":443,"password":"pw","tls":true},
          {"id":"000000000002","type":"socks","name":"s","server":"127.0.0.1","port":1080}])");
  test::TempDir res("res");
  std::filesystem::create_directories(res.path() / "assets" / "rules");
  // One zero byte makes each file exist. That is enough here, as the configuration names the rule
  // sets by path and does not hold their content.
  for (const char* tag :
       {"geosite-category-ads-all", "geosite-cn", "geoip-cn", "geosite-netflix", "geosite-youtube", "geosite-disney"})
    std::ofstream(res.path() / "assets" / "rules" / (std::string(tag) + ".srs")).put('\0');

  test::WindowFixture f([&](Json& p) { p["proxies"] = nodes; });
  RulesPage* page = f.window->rules_page();
  // In the order of the mode box, so the loop index picks both the item and its golden file.
  const char* goldens[] = {"mode_rules", "mode_global_proxy", "mode_global_direct"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(goldens[i]);
    page->mode_box()->setCurrentIndex(i);
    QTest::mouseClick(page->save_button(), Qt::LeftButton);

    test::TempDir out("out");
    const ProfileSnapshot snap = f.window->store().snapshot();
    // The string passed beside the resource folder is fixed, and the folder itself is replaced
    // below, so the text is the same on every run and can be compared byte for byte.
    const WrittenConfig written = write_config(snap.nodes, snap.settings, nullptr, out.path(),
                                               ConfigOptions{res.path(), "0123456789abcdef0123456789abcdef"});
    std::string text = test::file_bytes(written.path);
    // The path has to be searched for as JSON writes it, with backslashes doubled. Dumping C:\\t
    // gives seven characters, \"C:\\\\t\" with its quotes, and cutting the first and last leaves
    // the five that stand inside the file's longer strings.
    std::string res_json = Json(test::path_utf8(std::filesystem::absolute(res.path()))).dump();
    res_json = res_json.substr(1, res_json.size() - 2);
    // The search goes on from the replaced place; the marker put there does not contain the
    // absolute path, so the loop ends.
    for (auto at = text.find(res_json); at != std::string::npos; at = text.find(res_json, at)) {
      text.replace(at, res_json.size(), "{RES}");
    }
#ifdef _WIN32
    // Windows names the rule-set files in its own form ("{RES}\\assets\\rules\\x.srs" in the
    // JSON); the golden files hold the '/' form.
    const std::string native = R"({RES}\\assets\\rules\\)";
    // The replacement has forward slashes and cannot match the native form again.
    for (auto at = text.find(native); at != std::string::npos; at = text.find(native, at))
      text.replace(at, native.size(), "{RES}/assets/rules/");
#endif
    const auto golden = test::source_dir() / "tests" / "engine" / "golden" / (std::string(goldens[i]) + ".json");
    // Compared as whole text, so a change in key order or spacing fails as well as a changed
    // value.
    EXPECT_EQ(text, test::file_bytes(golden));
  }
}

TEST(RulesPage, SavingWhileConnectedSaysItAppliesNextTime) {
  test::WindowFixture f([](Json& p) { p["proxies"] = Json::array({test::node("n1", "节点一")}); });
  // The one start counted below comes from this click; a save that restarted the core would raise
  // the count to 2.
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  RulesPage* page = f.window->rules_page();
  page->mode_box()->setCurrentIndex(1);
  QTest::mouseClick(page->save_button(), Qt::LeftButton);
  EXPECT_EQ(f.toast_text(), QStringLiteral("规则已保存（下次连接生效）"));
  EXPECT_EQ(f.backend->starts.load(), 1);  // the core was not restarted
  EXPECT_EQ(f.saved_settings()["rule_mode"], "proxy");
}

}  // namespace
}  // namespace orvane
