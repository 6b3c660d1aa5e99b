// The XDG autostart entry: written where the desktop looks for it, read back by GLib exactly as the
// desktop reads it, for paths with the characters the Exec key reserves.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/autostart.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace orvane {
namespace {

// Points XDG_CONFIG_HOME somewhere else for one test and puts it back afterwards.
class ConfigHome {
 public:
  explicit ConfigHome(const std::string& value) {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) _old = old;
    setenv("XDG_CONFIG_HOME", value.c_str(), 1);
  }
  ~ConfigHome() {
    if (_old)
      setenv("XDG_CONFIG_HOME", _old->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }

 private:
  std::optional<std::string> _old;
};

// The program of the entry's Exec key as the desktop reads it: the string value's escapes, the
// shell-style quoting, then "%%" as a literal "%". Nothing when the key is not one argument.
std::optional<std::string> exec_program(const std::filesystem::path& desktop) {
  GKeyFile* kf = g_key_file_new();
  std::optional<std::string> program;
  if (g_key_file_load_from_file(kf, path_to_utf8(desktop).c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    gint argc = 0;
    if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc == 1) {
      std::string p = argv[0];
      for (std::size_t at = p.find("%%"); at != std::string::npos; at = p.find("%%", at + 1)) p.erase(at, 1);
      program = p;
    }
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(kf);
  return program;
}

TEST(AutostartXdg, EntryWrittenQuotedReplacedAndRemoved) {
  test::TempDir home("autostart");
  ConfigHome env(home.str());
  const auto entry = home.path() / "autostart" / AUTOSTART_FILE;
  EXPECT_EQ(autostart_entry_path(), entry);
  ASSERT_TRUE(autostart_enabled().ok());
  EXPECT_FALSE(*autostart_enabled());

  const std::string programs[] = {
      "/opt/Orvane 代理/OrvaneProxy",
      "/tmp/bin a \"q\" $HOME `id` \\z 's ;&|<>*?#()~/OrvaneProxy",
      "/tmp/百分 %f %% 100%/OrvaneProxy",
      "/tmp/tab\there/OrvaneProxy",
  };
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    // Written twice in a row: the second replaces the first, no error.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(set_autostart(true, path_from_utf8(program))) << i;
    ASSERT_TRUE(autostart_enabled().ok());
    EXPECT_TRUE(*autostart_enabled());
    EXPECT_EQ(exec_program(entry), program);
    EXPECT_EQ(autostart_command(), desktop_exec_arg(program));
  }
  // The entry passes the desktop's own checker where it is installed.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    const std::string cmd = "desktop-file-validate '" + path_to_utf8(entry) + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // Off removes it; off again is no error.
  ASSERT_TRUE(set_autostart(false, {}));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(*autostart_enabled());
  EXPECT_TRUE(set_autostart(false, {}));
  EXPECT_EQ(autostart_command(), std::nullopt);
}

TEST(AutostartXdg, FailuresAreReported) {
  test::TempDir home("autostart");
  ConfigHome env(home.str());
  // A file where the autostart folder belongs: writing fails and says where.
  std::ofstream(home.path() / "autostart") << "x";
  const Status written = set_autostart(true, "/opt/OrvaneProxy");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("autostart"), std::string::npos) << written.error();

  // A relative XDG_CONFIG_HOME is ignored, as the desktop ignores it.
  ConfigHome relative("relative/config");
  EXPECT_TRUE(autostart_entry_path().is_absolute());
}

}  // namespace
}  // namespace orvane
