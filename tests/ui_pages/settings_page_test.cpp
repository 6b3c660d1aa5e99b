// The settings page offscreen: what it shows for a profile, what "保存设置" stores and does (the
// port check, the log clean-up, the autostart entry), the theme switch, and silent start.
#include <gtest/gtest.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// (after windows.h)
#include <sddl.h>
#else
#include <glib.h>
#endif

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <fstream>
#include <vector>

#include "log/app_logger.h"
#include "platform/autostart.h"
#include "platform/files.h"
#include "support/qtest_compat.h"
#include "ui/pages/rules_page.h"
#include "ui/pages/settings_page.h"
#include "ui/theme.h"
#include "window_fixture.h"

namespace orvane {
namespace {

// Checks the settings page from stored values to controls and back. Most tests open a window on a
// profile, change controls, save through this helper and then compare the toast, the saved
// settings and the effects outside the profile: log files, the autostart entry, the signal for the
// subscription timer. The theme box is the exception, as it applies and saves without the button.
// The autostart tests share one entry of the user's account, so they begin by removing it; helpers
// for each platform read that entry or make its place unwritable.
void click_save(SettingsPage* page) { QTest::mouseClick(page->save_button(), Qt::LeftButton); }

TEST(SettingsPage, ShowsTheStoredValuesWithTheirDefaults) {
  struct Case {
    const char* name;
    std::function<void(Json&)> profile;
    // Holds only the boxes a case cares about; a key left out is not checked.
    std::map<std::string, bool> boxes;
    QString interval, keep, port;
    // What the save must store, which differs from the profile when the stored number is not one
    // of the items.
    int saved_interval, saved_keep;
  };
  const Case cases[] = {
      {"absent keys",
       [](Json& p) {
         // These keys are taken out because a default profile may carry them; the defaults
         // expected below then come from reading absent keys.
         for (const char* k : {"sys_proxy", "theme", "log_keep_days", "mixed_port", "auto_connect"})
           p["settings"].erase(k);
       },
       {{"sys_proxy", true},
        {"close_to_tray", true},
        {"tun_mode", false},
        {"theme", false},
        {"sub_auto_update", false},
        {"auto_restart_core", true}},
       QStringLiteral("每 6 小时"),
       QStringLiteral("7 天"),
       QStringLiteral("2080"),
       6,
       7},
      {"interval 2, keep for ever, dark",
       [](Json& p) {
         // There is no item for 2 hours. The box shows 1 hour, and saving without touching it
         // stores 1.
         p["settings"]["sub_interval_h"] = 2;
         // Zero means that logs are kept for ever; it is a real choice and must not be taken for a
         // missing value.
         p["settings"]["log_keep_days"] = 0;
         p["settings"]["theme"] = "dark";
         p["settings"]["close_to_tray"] = false;
         p["settings"]["sub_auto_update"] = true;
         p["settings"]["mixed_port"] = 7890;
         p["settings"]["auto_restart_core"] = false;
       },
       {{"close_to_tray", false}, {"theme", true}, {"sub_auto_update", true}, {"auto_restart_core", false}},
       QStringLiteral("每 1 小时"),
       QStringLiteral("永久保留"),
       QStringLiteral("7890"),
       1,
       0},
      {"values of no item",
       [](Json& p) {
         p["settings"]["sub_interval_h"] = 24;
         // Five days lies between the items for 3 and 7; the page settles on 3, not on the default
         // of 7, and the save stores 3.
         p["settings"]["log_keep_days"] = 5;
         // An unknown theme name leaves the dark box off, which is the light theme.
         p["settings"]["theme"] = "solarized";
       },
       {{"theme", false}},
       QStringLiteral("每天"),
       QStringLiteral("3 天"),
       QStringLiteral("2080"),
       24,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WindowFixture f(c.profile);
    SettingsPage* page = f.window->settings_page();
    for (const auto& [key, on] : c.boxes) EXPECT_EQ(page->box(QString::fromStdString(key))->isChecked(), on) << key;
    EXPECT_EQ(page->interval_box()->currentText(), c.interval);
    EXPECT_EQ(page->keep_box()->currentText(), c.keep);
    EXPECT_EQ(page->port_field()->text(), c.port);

    click_save(page);
    EXPECT_EQ(f.toast_text(), QStringLiteral("设置已保存"));
    const Json saved = f.saved_settings();
    EXPECT_EQ(saved["sub_interval_h"], c.saved_interval);
    EXPECT_EQ(saved["log_keep_days"], c.saved_keep);
    for (const auto& [key, on] : c.boxes) {
      // The theme is left out because it is stored as a name such as \"dark\", not as true or
      // false.
      if (key != "theme") {
        EXPECT_EQ(saved[key], on) << key;
      }
    }
  }
}

TEST(SettingsPage, PortMustBeAWholeNumberFrom1To65535) {
  struct Case {
    const char* text;
    std::optional<int> stored;  // nothing: refused
  };
  // Spaces around the number and a leading plus are accepted, a space inside it is not. 1 and
  // 65535 are the ends of the range and both allowed; 0 and 70000 fall outside it.
  const Case cases[] = {{"abc", {}},   {"70000", {}},    {"0", {}},       {"-1", {}},       {"1.5", {}}, {"", {}},
                        {"20 80", {}}, {" 3128 ", 3128}, {"+8080", 8080}, {"65535", 65535}, {"1", 1}};
  test::WindowFixture f;
  SettingsPage* page = f.window->settings_page();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Json before = f.saved_settings();
    page->port_field()->setText(QString::fromUtf8(c.text));
    // Turned against its saved value in each case, so there is a second change in the save. If a
    // refused port still let the other settings through, the comparison with the earlier settings
    // would fail.
    page->box(QStringLiteral("game_mode"))->setChecked(!before.value("game_mode", false));
    // Hidden so that the message of the previous case is not still up when this one is read.
    f.window->toast()->hide();
    click_save(page);
    if (c.stored) {
      EXPECT_EQ(f.toast_text(), QStringLiteral("设置已保存"));
      EXPECT_EQ(f.saved_settings()["mixed_port"], *c.stored);
    } else {
      // Refused with the reason; nothing of this save is stored.
      EXPECT_EQ(f.toast_text(), QStringLiteral("端口需为 1–65535 之间的整数"));
      EXPECT_EQ(f.saved_settings(), before);
    }
  }
}

TEST(SettingsPage, SaveStoresEveryControlRearmsTheTimerAndCleansLogs) {
  test::WindowFixture f;
  SettingsPage* page = f.window->settings_page();
  QSignalSpy rearmed(page, &SettingsPage::sub_timer_changed);
  // Each box is flipped from what it shows, so the values expected below are the opposites of the
  // defaults, and a box that was not saved would be noticed.
  for (const char* key :
       {"sys_proxy", "tun_mode", "game_mode", "auto_connect", "silent_start", "close_to_tray", "sub_auto_update"})
    page->box(QLatin1String(key))->setChecked(!page->box(QLatin1String(key))->isChecked());
  // The third item, 12 hours, as the saved value below shows.
  page->interval_box()->setCurrentIndex(2);
  page->keep_box()->setCurrentIndex(4);  // 永久保留

  // Day files of both logs, old and recent.
  const QDate today = QDate::currentDate();
  // Ages of 40 and 10 days lie beyond the shortest choice of 3 days, while the recent file of 2
  // days lies within it. One old file belongs to each log, so both kinds must be cleaned.
  const QString old_files[] = {app_logger::app_log_path(today.addDays(-40)),
                               app_logger::core_log_path(today.addDays(-10))};
  const QString recent = app_logger::app_log_path(today.addDays(-2));
  for (const QString& p : {old_files[0], old_files[1], recent}) {
    QFile file(p);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << p.toStdString();
    file.write("x\r\n");
  }

  click_save(page);
  EXPECT_EQ(f.toast_text(), QStringLiteral("设置已保存"));
  const Json saved = f.saved_settings();
  EXPECT_EQ(saved["sys_proxy"], false);
  EXPECT_EQ(saved["tun_mode"], true);
  EXPECT_EQ(saved["game_mode"], true);
  EXPECT_EQ(saved["auto_connect"], true);
  EXPECT_EQ(saved["silent_start"], true);
  EXPECT_EQ(saved["close_to_tray"], false);
  EXPECT_EQ(saved["sub_auto_update"], true);
  EXPECT_EQ(saved["sub_interval_h"], 12);
  EXPECT_EQ(saved["log_keep_days"], 0);
  EXPECT_EQ(rearmed.count(), 1);
  // Kept for ever: nothing is deleted for its age.
  for (const QString& p : old_files) EXPECT_TRUE(QFile::exists(p)) << p.toStdString();

  // The same files are now judged by a limit of 3 days: those of 40 and 10 days go, the one of 2
  // days stays.
  page->keep_box()->setCurrentIndex(0);  // 3 天
  click_save(page);
  EXPECT_EQ(f.saved_settings()["log_keep_days"], 3);
  for (const QString& p : old_files) EXPECT_FALSE(QFile::exists(p)) << p.toStdString();
  EXPECT_TRUE(QFile::exists(recent));
  // The interval was not changed this time, yet the signal comes again: it is sent once for each
  // save.
  EXPECT_EQ(rearmed.count(), 2);
  // The clean-up rightly kept this file, so the test removes it itself.
  QFile::remove(recent);
}

#ifdef _WIN32
// Windows: the Run value of the user's registry, read as the session reads it.
bool entry_exists() { return autostart_command().has_value(); }
// A missing value reads as an empty string, so comparisons simply fail instead of throwing.
std::string entry_text() { return autostart_command().value_or(std::string()); }

// The program the value starts: its data without the enclosing quotes.
QString entry_program() {
  QString command = QString::fromStdString(entry_text());
  // The length is checked as well, because a single quote character both starts and ends with a
  // quote.
  if (command.size() >= 2 && command.startsWith(QLatin1Char('"')) && command.endsWith(QLatin1Char('"')))
    command = command.mid(1, command.size() - 2);
  // Turned to forward slashes, the form in which Qt gives the application's path.
  return QDir::fromNativeSeparators(command);
}
#else
// Linux: the XDG autostart entry, read as the desktop reads it.
bool entry_exists() { return std::filesystem::exists(autostart_entry_path()); }
std::string entry_text() { return test::file_bytes(autostart_entry_path()); }

// Takes the entry apart in two steps, first the key file's own escapes and then the shell quoting
// of the command. An unreadable file, a missing key or a command with arguments gives an empty
// string, which cannot equal the program's path.
QString entry_program() {
  GKeyFile* kf = g_key_file_new();
  QString program;
  if (g_key_file_load_from_file(kf, path_to_utf8(autostart_entry_path()).c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    gint argc = 0;
    // Exactly one word is accepted, so a path with spaces passes only if it was quoted properly.
    // In an Exec line a percent sign is written twice, so /opt/50%%/app stands for /opt/50%/app.
    if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc == 1)
      program = QString::fromUtf8(argv[0]).replace(QStringLiteral("%%"), QStringLiteral("%"));
    // Both GLib calls accept null, so the ways out that never filled these need no check.
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(kf);
  return program;
}
#endif

TEST(SettingsPage, AutostartEntryFollowsTheBoxOnEverySave) {
  // The entry outlives a window and a test, so the start is made certain: no entry, and therefore
  // an unticked box.
  ASSERT_TRUE(set_autostart(false, {}));
  {
    test::WindowFixture f;
    SettingsPage* page = f.window->settings_page();
    QCheckBox* box = page->box(QStringLiteral("autostart"));
    EXPECT_EQ(box->text(), QStringLiteral("开机自动启动Orvane代理"));
    EXPECT_FALSE(box->isChecked());
    box->setChecked(true);
    click_save(page);
    ASSERT_TRUE(entry_exists());
    EXPECT_EQ(entry_program(), QCoreApplication::applicationFilePath());
    const std::string first = entry_text();
    click_save(page);  // the same entry again
    // Saving with the box still ticked must leave the entry's text as it was.
    EXPECT_EQ(entry_text(), first);
  }
  {
    // A new window reads the box from the entry.
    test::WindowFixture f;
    SettingsPage* page = f.window->settings_page();
    // A failed autostart change is reported through this signal, so a count of zero at the end
    // shows that both saves went through quietly.
    QSignalSpy logged(f.window.get(), &MainWindow::log);
    ASSERT_TRUE(page->box(QStringLiteral("autostart"))->isChecked());
    page->box(QStringLiteral("autostart"))->setChecked(false);
    click_save(page);
    EXPECT_FALSE(entry_exists());
    click_save(page);  // removing a missing entry is silent
    EXPECT_EQ(logged.count(), 0);
    EXPECT_EQ(f.toast_text(), QStringLiteral("设置已保存"));
  }
}

// The place of the autostart entry made unwritable while the object lives.
#ifdef _WIN32
// Windows: the Run key's permissions allow reading it, but not setting a value.
class UnwritableAutostart {
 public:
  // Opens the Run key, or creates it, with just the rights to read and replace its permissions. If
  // any step fails, blocked() stays false and the test stops there.
  UnwritableAutostart() {
    const std::wstring path = QString::fromUtf8(RUN_KEY).toStdWString();
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, READ_CONTROL | WRITE_DAC, nullptr, &key_,
                        nullptr) != ERROR_SUCCESS)
      return;
    DWORD size = 0;
    // The first call has no buffer and only reports the size needed; the second one fills the
    // buffer.
    RegGetKeySecurity(key_, DACL_SECURITY_INFORMATION, nullptr, &size);
    saved_.resize(size);
    // Emptied on failure, so that the destructor never writes back a descriptor that was not read.
    if (RegGetKeySecurity(key_, DACL_SECURITY_INFORMATION, saved_.data(), &size) != ERROR_SUCCESS) saved_.clear();
    PSECURITY_DESCRIPTOR read_only = nullptr;
    // The list has a single entry: everyone may read the key and change its permissions. Setting a
    // value is not granted, so the autostart write fails, while the old permissions can still be
    // put back.
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;KRWD;;;WD)", SDDL_REVISION_1, &read_only,
                                                             nullptr)) {
      blocked_ = RegSetKeySecurity(key_, DACL_SECURITY_INFORMATION, read_only) == ERROR_SUCCESS;
      LocalFree(read_only);
    }
  }
  ~UnwritableAutostart() {
    // The old permissions return through the handle opened in the constructor, before it is
    // closed.
    if (!saved_.empty()) RegSetKeySecurity(key_, DACL_SECURITY_INFORMATION, saved_.data());
    if (key_) RegCloseKey(key_);
  }
  // True only when the new permissions are in force and the old ones are held for the way back.
  bool blocked() const { return blocked_ && !saved_.empty(); }

 private:
  HKEY key_ = nullptr;
  std::vector<unsigned char> saved_;
  bool blocked_ = false;
};
#else
// Linux: the autostart folder replaced by a file.
class UnwritableAutostart {
 public:
  // With a plain file where the folder should be, no entry can be created below it. Unlike taking
  // away write permission, this also stops a test run as root.
  UnwritableAutostart() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    std::ofstream(folder_) << "not a folder";
  }
  ~UnwritableAutostart() {
    std::error_code ec;
    // The error code form does not throw, which matters in a destructor.
    std::filesystem::remove(folder_, ec);
  }
  bool blocked() const { return std::filesystem::is_regular_file(folder_); }

 private:
  // Set before the constructor's body runs, so the body can already use it.
  std::filesystem::path folder_ = autostart_entry_path().parent_path();
};
#endif

TEST(SettingsPage, AutostartFailureIsLoggedAndTheSaveGoesOn) {
  // Any entry has to go before the place is blocked; afterwards it could not be removed.
  ASSERT_TRUE(set_autostart(false, {}));
  // Declared before the window and so destroyed after it: the place stays unwritable for as long
  // as the window lives.
  const UnwritableAutostart unwritable;
  ASSERT_TRUE(unwritable.blocked());
  test::WindowFixture f;
  SettingsPage* page = f.window->settings_page();
  QSignalSpy logged(f.window.get(), &MainWindow::log);
  page->box(QStringLiteral("autostart"))->setChecked(true);
  // A second, unrelated change shows that the rest of the save is stored although the autostart
  // part fails.
  page->box(QStringLiteral("auto_connect"))->setChecked(true);
  click_save(page);
  // Asserted, not just expected, because the next line reads the first logged entry.
  ASSERT_EQ(logged.count(), 1);
  EXPECT_TRUE(logged.at(0).at(0).toString().startsWith(QStringLiteral("开机自启设置失败：")))
      << logged.at(0).at(0).toString().toStdString();
  EXPECT_EQ(f.toast_text(), QStringLiteral("设置已保存"));
  EXPECT_EQ(f.saved_settings()["auto_connect"], true);
  EXPECT_FALSE(autostart_command().has_value());
}

TEST(SettingsPage, DarkThemeAppliesAndSavesAtOnce) {
  test::WindowFixture f;
  MainWindow& w = *f.window;
  SettingsPage* page = w.settings_page();
  w._goto(QStringLiteral("settings"));
  QCheckBox* dark = page->box(QStringLiteral("theme"));
  // The click is aimed near the left edge, at the tick mark. A check box can be wider than its
  // mark and text, and a click in the empty part beyond them does nothing.
  QTest::mouseClick(dark, Qt::LeftButton, {}, QPoint(8, dark->height() / 2));
  ASSERT_TRUE(dark->isChecked());
  EXPECT_EQ(w.theme_name(), QStringLiteral("dark"));
  // The switch on the dashboard carries its own accent colour, so it is checked apart from the
  // window's theme name.
  EXPECT_EQ(f.sw()->accent(), theme::DARK.accent);
  EXPECT_EQ(f.saved_settings()["theme"], "dark");  // without "保存设置"
  for (const char* key : {"rules", "settings"}) {
    w._goto(QLatin1String(key));
    test::save_shot(&w, std::string("filled_") + key + "_dark");
  }
  // Changed from code this time, without a click: the page follows the state of the box, so this
  // too applies and saves at once.
  dark->setChecked(false);
  EXPECT_EQ(w.theme_name(), QStringLiteral("light"));
  EXPECT_EQ(f.sw()->accent(), theme::LIGHT.accent);
  EXPECT_EQ(f.saved_settings()["theme"], "light");
  for (const char* key : {"rules", "settings"}) {
    w._goto(QLatin1String(key));
    test::save_shot(&w, std::string("filled_") + key + "_light");
  }
}

// The program's icon (window, tray, the sidebar's logo) is an .ico file, read by an image plugin
// that Windows needs deployed beside the program.
TEST(ProgramIcon, ReadsFromItsIcoFile) {
  const QString path = icon_path();
  ASSERT_TRUE(path.endsWith(QStringLiteral(".ico"))) << path.toStdString();
  // The check is on the pixmap because a QIcon can be made from a file that no plugin can read;
  // only drawing it shows that the image was decoded.
  EXPECT_FALSE(QIcon(path).pixmap(38, 38).isNull());
}

// The window is built by hand here, as the tray option has to be set before construction. The
// third case is the telling one: silent start without a tray minimises the window, since a hidden
// one would have nothing to bring it back.
TEST(SettingsPage, SilentStartShowsNoWindow) {
  struct Case {
    bool silent;
    bool tray;
    bool visible;
    bool minimised;
  };
  for (const Case& c :
       {Case{false, true, true, false}, Case{true, true, false, false}, Case{true, false, true, true}}) {
    SCOPED_TRACE(std::to_string(c.silent) + " tray " + std::to_string(c.tray));
    test::TempDir dir("silent");
    Json profile = default_profile();
    profile["settings"]["silent_start"] = c.silent;
    // The temporary stream closes at the end of this statement, so the whole profile is on disk
    // before the window reads it.
    std::ofstream(dir.path() / "profiles.json", std::ios::binary) << _profile_bytes(profile);
    MainWindow::Options options;
    options.backend = std::make_shared<test::FakeBackend>();
    options.tray = c.tray;
    options.profile_path = QString::fromStdString(test::path_utf8(dir.path() / "profiles.json"));
    MainWindow w(options);
    w.show_at_start();
    QCoreApplication::processEvents();
    // Qt counts a minimised window as visible, so the case without a tray expects true both here
    // and on the next line.
    EXPECT_EQ(w.isVisible(), c.visible);
    EXPECT_EQ(w.isMinimized(), c.minimised);
  }
}

}  // namespace
}  // namespace orvane
