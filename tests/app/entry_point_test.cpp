// The real executable: guard mode, start-up repair, the guard outliving a killed client, and the
// last-chance handler. Linux: the system proxy is the isolated GNOME store (see test_main.cpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <zip.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string_view>

#include "platform/files.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "platform/system_proxy.h"
#include "standin/standin_harness.h"
#include "store/config_store.h"
#include "support/desktop_settings.h"
#include "support/tcp_listener.h"
#include "support/test_support.h"

namespace orvane {
namespace {

QString program() { return QString::fromStdString(test::path_utf8(test::bin_dir() / "OrvaneProxy")); }

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeout_ms) {
    if (done()) return true;
    QThread::msleep(25);
  }
  return done();
}

// Whether the main thread of `pid` waits in its event loop (in poll), seen several times in a row:
// the window is built and painted, and no lock is held.
bool main_thread_idle(qint64 pid) {
  int in_a_row = 0;
  return wait_until(
      [&] {
        std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
        long number = -1;
        f >> number;
        in_a_row = number == SYS_poll || number == SYS_ppoll ? in_a_row + 1 : 0;
        return in_a_row >= 8;
      },
      20000);
}

// The id of the guard process watching `client`, or 0.
ProcessId guard_of(qint64 client) {
  const std::string wanted = std::string("--guard") + '\0' + std::to_string(client);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Processes come and go during the scan: reading a vanished one's command line fails.
    QFile f(QString::fromStdString((entry.path() / "cmdline").string()));
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QByteArray cmdline = f.readAll();
    if (std::string_view(cmdline.constData(), static_cast<size_t>(cmdline.size())).find(wanted) !=
        std::string_view::npos)
      return std::stoll(name);
  }
  return 0;
}

bool alive(ProcessId pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

class EntryPoint : public ::testing::Test {
 protected:
  test::TempDir data{"appdata"};

  // Starts the program with a private data folder on the offscreen platform.
  void start(QProcess& p, const QStringList& args = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APPDATA"), QString::fromStdString(data.str()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(program(), args);
    ASSERT_TRUE(p.waitForStarted(10000)) << p.errorString().toStdString();
  }

  // Everything the program wrote as entries: its standard error and any file under the data folder.
  std::string entries(QProcess& p) {
    std::string all = p.readAllStandardError().toStdString();
    QDirIterator it(QString::fromStdString(data.str()), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile f(it.next());
      if (f.open(QIODevice::ReadOnly)) all += f.readAll().toStdString();
    }
    return all;
  }

  // A running client is ready once its guard exists (the guard starts before the window).
  ProcessId wait_for_guard(QProcess& p) {
    ProcessId guard = 0;
    wait_until([&] { return (guard = guard_of(p.processId())) != 0; }, 20000);
    return guard;
  }

  void end(QProcess& p, ProcessId guard) {
    if (p.state() != QProcess::NotRunning) {
      p.kill();
      p.waitForFinished(10000);
    }
    // The guard ends by itself shortly after the client.
    EXPECT_TRUE(wait_until([&] { return !alive(guard); }, 10000)) << "stray guard " << guard;
  }
};

// A local proxy the user set while the client ran (not connected) is theirs while something listens
// on it: neither the guard nor the next start touches it.
TEST_F(EntryPoint, AUsersLocalProxySurvivesAKilledClientAndTheNextStart) {
  test::TcpListener tool;
  QProcess client;
  start(client);
  const ProcessId guard = wait_for_guard(client);
  ASSERT_NE(guard, 0);
  test::set_manual_proxy("127.0.0.1", tool.port());
  const std::string local = test::proxy_view();
  ::kill(static_cast<pid_t>(client.processId()), SIGKILL);
  ASSERT_TRUE(client.waitForFinished(10000));
  end(client, guard);
  EXPECT_EQ(test::proxy_view(), local);

  QProcess next;
  start(next);
  const ProcessId next_guard = wait_for_guard(next);
  ASSERT_NE(next_guard, 0);
  EXPECT_EQ(test::proxy_view(), local);
  end(next, next_guard);
  EXPECT_EQ(entries(next).find("检测到上次未正常退出"), std::string::npos);
  test::shell("gsettings set org.gnome.system.proxy mode 'none'");
}

TEST_F(EntryPoint, GuardModeArguments) {
  // A client's record of the proxy it switched on, outside the data folder.
  test::TempDir elsewhere("kept");
  const auto kept = elsewhere.path() / "kept-proxy.txt";
  const QString kept_arg = QString::fromStdString(test::path_utf8(kept));
  struct Case {
    QStringList args;
    bool on_record;    // the kept file holds a record of 127.0.0.1:7890 for any owner
    const char* mode;  // the proxy afterwards
  };
  const Case cases[] = {
      {{QStringLiteral("--guard"), QStringLiteral("2147483000")}, false, "'manual'"},  // nothing on record
      {{QStringLiteral("--guard"), QStringLiteral("abc")}, false, "'manual'"},         // not a number
      {{QStringLiteral("--guard"), QStringLiteral("-5"), QStringLiteral("extra")}, false, "'manual'"},
      {{QStringLiteral("--guard"), QStringLiteral("off"), kept_arg}, true, "'none'"},  // the fault path's
      // Another client's record: an old guard leaves it alone.
      {{QStringLiteral("--guard"), QStringLiteral("2147483000"), kept_arg}, true, "'manual'"},
  };
  for (const auto& c : cases) {
    const std::string what = c.args.join(QLatin1Char(' ')).toStdString();
    test::set_manual_proxy("127.0.0.1", 7890);
    if (c.on_record)
      std::ofstream(kept, std::ios::binary) << format_kept_proxy({2147483001, "127.0.0.1:7890", {{{"mode", "none"}}}});
    QProcess guard;
    start(guard, c.args);
    ASSERT_TRUE(guard.waitForFinished(10000)) << what;
    EXPECT_EQ(guard.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(guard.exitCode(), 0);
    EXPECT_EQ(test::proxy_mode(), c.mode) << what;
    // No window, no profile, no event log: the data folder stays empty.
    EXPECT_TRUE(std::filesystem::is_empty(data.path()));
    std::filesystem::remove(kept);
  }
  test::shell("gsettings set org.gnome.system.proxy mode 'none'");
}

TEST_F(EntryPoint, GuardAloneStartsTheClient) {
  QProcess client;
  start(client, {QStringLiteral("--guard")});
  const ProcessId guard = wait_for_guard(client);
  EXPECT_NE(guard, 0);
  EXPECT_FALSE(client.waitForFinished(1000));
  end(client, guard);
}

// The leftover of a crashed client (its record in the data folder, its proxy still in effect) gets
// the user's setting back before the window shows, with the warning.
TEST_F(EntryPoint, StartupRepairsALeftoverOfOurs) {
  test::set_corporate_proxy();
  const std::string corporate = test::proxy_view();
  // The corporate setting as the client would have kept it.
  const ProxySetting user{{{"mode", "manual"},
                           {"ignore-hosts", "*.corp.example\nlocalhost"},
                           {"http.host", "proxy.corp.example"},
                           {"http.port", "3128"},
                           {"https.host", "proxy.corp.example"},
                           {"https.port", "3128"},
                           {"socks.host", "proxy.corp.example"},
                           {"socks.port", "3128"}}};
  test::set_manual_proxy("127.0.0.1", 7890);
  std::filesystem::create_directories(data.path() / "OrvaneProxy");
  std::ofstream(data.path() / "OrvaneProxy" / "kept-proxy.txt", std::ios::binary)
      << format_kept_proxy({2147483000, "127.0.0.1:7890", user});
  QProcess client;
  start(client);
  const ProcessId guard = wait_for_guard(client);
  ASSERT_NE(guard, 0);
  EXPECT_EQ(test::proxy_view(), corporate);
  end(client, guard);
  EXPECT_NE(entries(client).find("检测到上次未正常退出，系统代理仍指向本地核心，已自动恢复直连网络"),
            std::string::npos);
  test::shell("gsettings set org.gnome.system.proxy mode 'none'");
}

TEST_F(EntryPoint, StartupWithoutLeftoverLogsNoWarning) {
  test::shell("gsettings set org.gnome.system.proxy mode 'none'");
  QProcess client;
  start(client);
  const ProcessId guard = wait_for_guard(client);
  end(client, guard);
  EXPECT_EQ(entries(client).find("检测到上次未正常退出"), std::string::npos);
}

TEST_F(EntryPoint, FatalErrorLeavesTheProxyOffAndAnEntry) {
  QProcess client;
  start(client);
  const ProcessId guard = wait_for_guard(client);
  ASSERT_NE(guard, 0);
  // As if it had connected: its proxy in effect and on record.
  test::set_manual_proxy("127.0.0.1", 7890);
  std::ofstream(data.path() / "OrvaneProxy" / "kept-proxy.txt", std::ios::binary)
      << format_kept_proxy({client.processId(), "127.0.0.1:7890", {{{"mode", "none"}}}});
  // To the main thread once it is idle in its event loop. A signal sent from outside lands wherever
  // the process is: inside the allocator, the entry could not be written and the watchdog would end
  // the process without it (a real fault is raised by the faulting code itself).
  const auto pid = static_cast<pid_t>(client.processId());
  ASSERT_TRUE(main_thread_idle(pid));
  ASSERT_EQ(::syscall(SYS_tgkill, pid, pid, SIGSEGV), 0);
  ASSERT_TRUE(client.waitForFinished(10000));
  EXPECT_EQ(client.exitStatus(), QProcess::CrashExit);
  // Checked before the guard's first reset (400 ms after the end): this is the handler's doing.
  EXPECT_EQ(test::proxy_mode(), "'none'");
  const std::string text = entries(client);
  EXPECT_NE(text.find("程序发生未捕获异常："), std::string::npos) << text;
  EXPECT_NE(text.find("SIGSEGV"), std::string::npos) << text;
  end(client, guard);
}

// The processes whose executable is `exe`.
std::vector<ProcessId> processes_of(const std::filesystem::path& exe) {
  std::vector<ProcessId> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e2;
    if (std::filesystem::read_symlink(entry.path() / "exe", e2) == exe && !e2) found.push_back(std::stoll(name));
  }
  return found;
}

// A client that connects by itself: an installation of its own (the program with the stand-in core
// beside it) and a profile with one node and automatic connection.
class ConnectedClient : public EntryPoint {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(install.path() / "core");
    std::filesystem::copy_file(test::bin_dir() / "OrvaneProxy", install.path() / "OrvaneProxy");
    std::filesystem::copy_file(test::bin_dir() / "standin-core", core_exe());
    Json profile = default_profile();
    profile["proxies"] = Json::array({Json{{"id", "5a5a5a5a5a5a"},
                                           {"name", "本地 socks"},
                                           {"type", "socks"},
                                           {"server", "127.0.0.1"},
                                           {"port", test::free_port()}}});
    profile["selected"] = "5a5a5a5a5a5a";
    profile["settings"]["mixed_port"] = test::free_port();
    profile["settings"]["api_port"] = test::free_port();
    profile["settings"]["auto_connect"] = true;
    for (const char* k : {"ads", "cn_direct", "streaming", "lan", "privacy"}) profile["settings"]["rules"][k] = false;
    std::filesystem::create_directories(folder());
    std::ofstream(folder() / "profiles.json", std::ios::binary) << _profile_bytes(profile);
  }
  std::filesystem::path folder() const { return data.path() / "OrvaneProxy"; }
  std::filesystem::path core_exe() const { return install.path() / "core" / "sing-box"; }
  void start_installed(QProcess& p, const QStringList& arguments = {}) {
    p.setProgram(QString::fromStdString(test::path_utf8(install.path() / "OrvaneProxy")));
    p.setArguments(arguments);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APPDATA"), QString::fromStdString(data.str()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start();
    ASSERT_TRUE(p.waitForStarted(10000)) << p.errorString().toStdString();
  }
  // A quit that ran the whole quit sequence: a normal exit, the user's proxy back, no core and no
  // kept file left. `why` names the case in a failure.
  void expect_clean_quit(const QProcess& client, const std::string& corporate, const std::string& why) {
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit) << why;
    EXPECT_EQ(client.exitCode(), 0) << why;
    EXPECT_EQ(test::proxy_view(), corporate) << why;
    EXPECT_TRUE(processes_of(core_exe()).empty()) << why;
    EXPECT_FALSE(std::filesystem::exists(folder() / "kept-proxy.txt")) << why;
  }
  static bool ours_in_effect() {
    return test::proxy_mode() == "'manual'" &&
           test::shell("gsettings get org.gnome.system.proxy.http host") == "'127.0.0.1'";
  }

  test::TempDir install{"install"};
};

TEST_F(ConnectedClient, ASecondStartHandsOverAndTheGuardGivesTheUsersProxyBack) {
  test::set_corporate_proxy();
  const std::string corporate = test::proxy_view();
  QProcess client;
  start_installed(client);
  const ProcessId guard = wait_for_guard(client);
  ASSERT_NE(guard, 0);
  ASSERT_TRUE(wait_until(&ours_in_effect, 30000)) << test::proxy_view();
  ASSERT_EQ(processes_of(core_exe()).size(), 1u);
  const auto kept = folder() / "kept-proxy.txt";
  ASSERT_TRUE(std::filesystem::exists(kept));

  // A second start asks the first to show itself and ends, touching neither the proxy nor the core.
  QProcess second;
  start_installed(second);
  const qint64 second_pid = second.processId();
  ASSERT_TRUE(second.waitForFinished(20000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(guard_of(second_pid), 0) << "the second start spawned a guard";
  EXPECT_EQ(client.state(), QProcess::Running);
  EXPECT_TRUE(ours_in_effect()) << test::proxy_view();
  EXPECT_EQ(processes_of(core_exe()).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(kept));

  // Killed while connected: the guard gives the user's proxy back, and the core goes with the client.
  ::kill(static_cast<pid_t>(client.processId()), SIGKILL);
  ASSERT_TRUE(client.waitForFinished(10000));
  EXPECT_TRUE(wait_until([&] { return test::proxy_view() == corporate; }, 10000)) << test::proxy_view();
  EXPECT_TRUE(wait_until([&] { return processes_of(core_exe()).empty(); }, 10000)) << "stray core";
  // The guard removes the kept file after it has written the setting back.
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(kept); }, 10000));
  end(client, guard);
}

// A logout's SIGTERM, a `kill` or Ctrl+C in the terminal runs the tray's quit: a normal exit with
// the user's proxy back, no core and no kept file left, and the quit in the log.
TEST_F(ConnectedClient, TermAndInterruptRunTheQuitSequence) {
  for (const int sig : {SIGTERM, SIGINT}) {
    test::set_corporate_proxy();
    const std::string corporate = test::proxy_view();
    QProcess client;
    start_installed(client);
    const ProcessId guard = wait_for_guard(client);
    ASSERT_NE(guard, 0);
    ASSERT_TRUE(wait_until(&ours_in_effect, 30000)) << test::proxy_view();
    ASSERT_EQ(::kill(static_cast<pid_t>(client.processId()), sig), 0);
    ASSERT_TRUE(client.waitForFinished(20000)) << sig;
    expect_clean_quit(client, corporate, "signal " + std::to_string(sig));
    EXPECT_NE(entries(client).find("用户退出程序，停止核心并恢复直连"), std::string::npos) << sig;
    end(client, guard);
  }
}

// "--quit" (what the installer and the uninstaller run) ends the running client through its quit
// sequence and returns once it is gone; with no client running it ends at once, starting nothing.
TEST_F(ConnectedClient, AQuitStartEndsTheRunningClientThroughItsQuit) {
  test::set_corporate_proxy();
  const std::string corporate = test::proxy_view();
  QProcess client;
  start_installed(client);
  const ProcessId guard = wait_for_guard(client);
  ASSERT_NE(guard, 0);
  ASSERT_TRUE(wait_until(&ours_in_effect, 30000)) << test::proxy_view();

  for (const char* round : {"running", "none running"}) {
    QProcess quit;
    start_installed(quit, {QStringLiteral("--quit")});
    const qint64 quit_pid = quit.processId();
    ASSERT_TRUE(quit.waitForFinished(45000)) << round;
    EXPECT_EQ(quit.exitStatus(), QProcess::NormalExit) << round;
    EXPECT_EQ(quit.exitCode(), 0) << round;
    EXPECT_EQ(guard_of(quit_pid), 0) << round << ": the quit start spawned a guard";
    ASSERT_TRUE(client.state() == QProcess::NotRunning || client.waitForFinished(10000)) << round;
    expect_clean_quit(client, corporate, round);
  }
  EXPECT_NE(entries(client).find("用户退出程序，停止核心并恢复直连"), std::string::npos);
  end(client, guard);
}

// A quit while the core's controller holds a selection open (the connection selects the stored
// node right after connecting) does not wait for the controller: the process ends at once with the
// user's proxy back and nothing left behind. The limit catches a quit stuck on the request.
TEST_F(ConnectedClient, QuitWhileTheControllerHoldsASelectionEndsAtOnce) {
  test::set_corporate_proxy();
  const std::string corporate = test::proxy_view();
  setenv("STANDIN_SELECT_DELAY_MS", "60000", 1);
  QProcess client;
  start_installed(client);
  unsetenv("STANDIN_SELECT_DELAY_MS");
  const ProcessId guard = wait_for_guard(client);
  ASSERT_NE(guard, 0);
  ASSERT_TRUE(wait_until(&ours_in_effect, 30000)) << test::proxy_view();
  ASSERT_TRUE(wait_until([&] { return entries(client).find("held for 60000 ms") != std::string::npos; }, 20000));
  QElapsedTimer took;
  took.start();
  ASSERT_EQ(::kill(static_cast<pid_t>(client.processId()), SIGTERM), 0);
  // The selection is held for a minute: a quit that waited for it would miss this deadline.
  ASSERT_TRUE(client.waitForFinished(10000));
  std::printf("the quit took %lld ms\n", static_cast<long long>(took.elapsed()));
  expect_clean_quit(client, corporate, "a selection held open");
  end(client, guard);
}

// The core watchdog in the real program: a core that dies, hangs or fails at every start. The
// pauses before each try are cut short; `knob` names the stand-in's fault file for the client.
class WatchedClient : public ConnectedClient {
 protected:
  void start_watched(QProcess& client, const char* knob) {
    setenv("ORVANE_RESTART_PAUSE_MS", "50", 1);
    setenv(knob, fault_file().c_str(), 1);
    start_installed(client);
    unsetenv(knob);
    unsetenv("ORVANE_RESTART_PAUSE_MS");
  }
  std::string fault_file() const { return test::path_utf8(data.path() / "core-fault"); }
  // The one core running, or 0.
  ProcessId the_core() const {
    const auto cores = processes_of(core_exe());
    return cores.size() == 1 ? cores[0] : 0;
  }
  // A new core runs, the system proxy points at its port, and the program says it is back.
  void expect_restarted(QProcess& client, ProcessId old_core) {
    ProcessId now = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          now = the_core();
          return now != 0 && now != old_core &&
                 entries(client).find("核心已重新启动（第 1 次）") != std::string::npos && ours_in_effect();
        },
        30000))
        << entries(client);
    const int port = std::stoi(test::shell("gsettings get org.gnome.system.proxy.http port"));
    EXPECT_TRUE(_port_open("127.0.0.1", port, 1.0)) << port;
  }
};

TEST_F(WatchedClient, AKilledCoreIsStartedAgainWithTheProxyOnIt) {
  test::set_corporate_proxy();
  const std::string corporate = test::proxy_view();
  QProcess client;
  start_watched(client, "STANDIN_DEAF_FILE");
  const ProcessId guard = wait_for_guard(client);
  ASSERT_NE(guard, 0);
  ASSERT_TRUE(wait_until(&ours_in_effect, 30000)) << test::proxy_view();
  const ProcessId core = the_core();
  ASSERT_NE(core, 0);
  ::kill(static_cast<pid_t>(core), SIGKILL);
  expect_restarted(client, core);
  ASSERT_EQ(::kill(static_cast<pid_t>(client.processId()), SIGTERM), 0);
  ASSERT_TRUE(client.waitForFinished(20000));
  expect_clean_quit(client, corporate, "after a restart");
  end(client, guard);
}

// A core that lives on but answers nothing (its sockets dead, as after a resume) is ended and
// started again.
TEST_F(WatchedClient, ADeafCoreIsStartedAgain) {
  test::set_corporate_proxy();
  const std::string corporate = test::proxy_view();
  QProcess client;
  start_watched(client, "STANDIN_DEAF_FILE");
  const ProcessId guard = wait_for_guard(client);
  ASSERT_NE(guard, 0);
  ASSERT_TRUE(wait_until(&ours_in_effect, 30000)) << test::proxy_view();
  const ProcessId core = the_core();
  ASSERT_NE(core, 0);
  std::ofstream(fault_file()) << "deaf";
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(fault_file()); }, 10000)) << "the core never went deaf";
  expect_restarted(client, core);
  EXPECT_FALSE(alive(core)) << "the hung core was left running";
  EXPECT_NE(entries(client).find("没有响应"), std::string::npos);
  ASSERT_EQ(::kill(static_cast<pid_t>(client.processId()), SIGTERM), 0);
  ASSERT_TRUE(client.waitForFinished(20000));
  expect_clean_quit(client, corporate, "after a hung core");
  end(client, guard);
}

// A core that exits at once at every start: three tries, then the program is disconnected with
// the user's proxy back and no core left, and it says why.
TEST_F(WatchedClient, ACoreThatAlwaysFailsIsTriedThreeTimes) {
  test::set_corporate_proxy();
  const std::string corporate = test::proxy_view();
  QProcess client;
  start_watched(client, "STANDIN_FAIL_RUN_FILE");
  const ProcessId guard = wait_for_guard(client);
  ASSERT_NE(guard, 0);
  ASSERT_TRUE(wait_until(&ours_in_effect, 30000)) << test::proxy_view();
  const ProcessId core = the_core();
  ASSERT_NE(core, 0);
  std::ofstream(fault_file()) << "fail";
  ::kill(static_cast<pid_t>(core), SIGKILL);
  ASSERT_TRUE(
      wait_until([&] { return entries(client).find("核心异常，已断开连接并恢复直连") != std::string::npos; }, 60000))
      << entries(client);
  const std::string text = entries(client);
  EXPECT_NE(text.find("正在重新启动核心（第 3 次）"), std::string::npos) << text;
  EXPECT_EQ(text.find("正在重新启动核心（第 4 次）"), std::string::npos) << text;
  EXPECT_NE(text.find("stand-in told to fail"), std::string::npos) << text;  // the core's own words
  // Earlier runs' lines in the core log ("listening at") are no port conflict of this one.
  EXPECT_EQ(text.find("端口被占用，更换为"), std::string::npos) << text;
  EXPECT_TRUE(wait_until([&] { return test::proxy_view() == corporate; }, 10000)) << test::proxy_view();
  EXPECT_TRUE(processes_of(core_exe()).empty());
  EXPECT_EQ(client.state(), QProcess::Running);
  ASSERT_EQ(::kill(static_cast<pid_t>(client.processId()), SIGTERM), 0);
  ASSERT_TRUE(client.waitForFinished(20000));
  expect_clean_quit(client, corporate, "after giving up");
  end(client, guard);
}

// A client started right after a killed one: the old client's guard, still at work in that second,
// leaves the new client's proxy and record alone.
TEST_F(ConnectedClient, AnOldGuardLeavesTheNextClientAlone) {
  test::set_corporate_proxy();
  const std::string corporate = test::proxy_view();
  QProcess first;
  start_installed(first);
  const ProcessId old_guard = wait_for_guard(first);
  ASSERT_NE(old_guard, 0);
  ASSERT_TRUE(wait_until(&ours_in_effect, 30000)) << test::proxy_view();
  ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
  ASSERT_TRUE(first.waitForFinished(10000));

  QProcess next;
  start_installed(next);
  const ProcessId guard = wait_for_guard(next);
  ASSERT_NE(guard, 0);
  const auto kept = folder() / "kept-proxy.txt";
  const auto next_on_record = [&] {
    auto text = read_file(kept);
    auto record = text && *text ? parse_kept_proxy(**text) : std::nullopt;
    return record && record->owner == next.processId();
  };
  ASSERT_TRUE(wait_until([&] { return ours_in_effect() && next_on_record(); }, 30000)) << test::proxy_view();
  // The old guard is done within a few seconds of its client's end.
  ASSERT_TRUE(wait_until([&] { return !alive(old_guard); }, 15000));
  EXPECT_TRUE(ours_in_effect()) << test::proxy_view();
  EXPECT_TRUE(next_on_record());
  ASSERT_EQ(::kill(static_cast<pid_t>(next.processId()), SIGTERM), 0);
  ASSERT_TRUE(next.waitForFinished(20000));
  EXPECT_EQ(test::proxy_view(), corporate);
  end(next, guard);
}

// A user's own proxy is not the leftover of a crash: a start leaves it alone.
TEST_F(EntryPoint, StartupLeavesTheUsersOwnProxyAlone) {
  test::set_corporate_proxy();
  const std::string corporate = test::proxy_view();
  QProcess client;
  start(client);
  const ProcessId guard = wait_for_guard(client);
  ASSERT_NE(guard, 0);
  EXPECT_EQ(test::proxy_view(), corporate);
  end(client, guard);
  // The guard, once the client is gone, too.
  EXPECT_EQ(test::proxy_view(), corporate);
  EXPECT_EQ(entries(client).find("检测到上次未正常退出"), std::string::npos);
}

// Start-up removes log files older than the retention setting; 0 keeps every file.
TEST_F(EntryPoint, StartupCleansOldLogsAsTheSettingSays) {
  test::shell("gsettings set org.gnome.system.proxy mode 'none'");
  const QString logs = QString::fromStdString(data.str()) + QStringLiteral("/OrvaneProxy/logs/");
  auto dated = [&](const char* prefix, int offset) -> QString {
    return logs + QLatin1String(prefix) + QLatin1Char('-') +
           QDate::currentDate().addDays(offset).toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".log");
  };
  for (int keep : {7, 0}) {
    QDir().mkpath(logs);
    for (int offset : {-3, -10})
      for (const char* prefix : {"ov", "core"}) {
        QFile f(dated(prefix, offset));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      }
    Json profile = default_profile();
    profile["settings"]["log_keep_days"] = keep;
    std::ofstream(data.path() / "OrvaneProxy" / "profiles.json", std::ios::binary) << _profile_bytes(profile);
    QProcess client;
    start(client);
    const ProcessId guard = wait_for_guard(client);
    // The start-up entry comes after the clean-up.
    EXPECT_TRUE(wait_until(
        [&] {
          QFile f(dated("ov", 0));
          return f.open(QIODevice::ReadOnly) && f.readAll().contains("1.4.18");
        },
        20000));
    end(client, guard);
    EXPECT_TRUE(QFile::exists(dated("ov", -3)) && QFile::exists(dated("core", -3))) << keep;
    EXPECT_EQ(QFile::exists(dated("ov", -10)), keep == 0);
    EXPECT_EQ(QFile::exists(dated("core", -10)), keep == 0);
  }
}

// The ZIP's entries by name.
std::map<std::string, QByteArray> unzip(const QString& path) {
  std::map<std::string, QByteArray> out;
  int err = 0;
  zip_t* z = zip_open(path.toUtf8().constData(), ZIP_RDONLY, &err);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    QByteArray bytes(static_cast<int>(st.size), '\0');
    if (zip_file_t* file = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0)) {
      zip_fread(file, bytes.data(), st.size);
      zip_fclose(file);
    }
    out[st.name] = bytes;
  }
  zip_close(z);
  return out;
}

// "--diagnostics FILE.zip" is for when the window does not start: it writes the bundle (without a
// core it says so, and the secrets, the subscription's path token and the visited sites are gone)
// and ends, leaving a running client, the system proxy and the guard alone.
TEST_F(EntryPoint, DiagnosticsSwitchWritesTheBundleWithoutTheWindowBesideARunningClient) {
  // The client runs first (it saves its own profile at start); the files are planted afterwards.
  QProcess client;
  start(client);
  const ProcessId guard = wait_for_guard(client);
  ASSERT_NE(guard, 0);
  const std::filesystem::path folder = data.path() / "OrvaneProxy";
  std::filesystem::create_directories(folder / "logs");
  Json profile = default_profile();
  profile["subscriptions"] =
      Json::parse(R"([{"id": "s1", "name": "机场", "url": "https://sub.example:8443/s/Ab3dE9xQ"}])");
  profile["proxies"] = Json::parse(
      R"([{"id": "n1", "name": "香港 01", "type": "trojan", "server": "node1.example", "port": 443, "password": "node-pw-123"}])");
  std::ofstream(folder / "profiles.json", std::ios::binary) << _profile_bytes(profile);
  const std::string today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
  std::ofstream(folder / "logs" / ("core-" + today + ".log"), std::ios::binary)
      << "INFO[0012] [1 0ms] inbound/mixed[mixed-in]: inbound connection to www.youtube.com:443\r\n";
  std::ofstream(folder / "logs" / ("ov-" + today + ".log"), std::ios::binary | std::ios::app)
      << "[" << today << " 10:11:12] [INFO] [核心] ERROR[0015] connection: open connection to chat.example.org:443\r\n";

  test::set_manual_proxy("127.0.0.1", 1);  // a dead local proxy, which a start-up would repair
  const std::string before = test::proxy_view();

  test::TempDir out("bundle");
  const QString zip = QString::fromStdString(out.str()) + QStringLiteral("/诊断.zip");
  QProcess diag;
  start(diag, {QStringLiteral("--diagnostics"), zip});
  ASSERT_TRUE(diag.waitForFinished(60000)) << "the bundle run did not end (a window?)";
  EXPECT_EQ(diag.exitCode(), 0) << diag.readAllStandardError().toStdString();
  EXPECT_TRUE(diag.readAllStandardOutput().startsWith("诊断信息已导出："));
  EXPECT_EQ(guard_of(diag.processId()), 0);
  EXPECT_EQ(test::proxy_view(), before);
  EXPECT_EQ(client.state(), QProcess::Running);

  const auto entries = unzip(zip);
  ASSERT_TRUE(entries.count("说明.txt")) << zip.toStdString();
  EXPECT_TRUE(entries.at("说明.txt").contains("核心版本：未找到核心")) << entries.at("说明.txt").toStdString();
  EXPECT_TRUE(entries.at("profile.json").contains("\"https://sub.example:8443\""));
  EXPECT_TRUE(entries.at("profile.json").contains("香港 01"));
  for (const auto& [name, bytes] : entries)
    for (const char* gone : {"Ab3dE9xQ", "node-pw-123", "youtube", "chat.example.org"})
      EXPECT_FALSE(bytes.contains(gone)) << gone << " in " << name;
  EXPECT_TRUE(entries.at("logs/core-" + today + ".log").contains("inbound connection to ***:443"));
  end(client, guard);
}

// A bundle that cannot be written ends with one Chinese line and a failing exit code; so does a
// missing file name.
TEST_F(EntryPoint, DiagnosticsSwitchFailsWithOneChineseLine) {
  const struct {
    QStringList args;
    int code;
    const char* line;
  } cases[] = {
      {{QStringLiteral("--diagnostics"), QString::fromStdString(data.str()) + QStringLiteral("/是文件/x.zip")},
       1,
       "导出诊断信息失败："},
      {{QStringLiteral("--diagnostics")}, 2, "用法：OrvaneProxy --diagnostics 文件.zip"},
  };
  std::ofstream(data.path() / test::utf8_path("是文件")) << "not a folder";
  for (const auto& c : cases) {
    QProcess diag;
    start(diag, c.args);
    ASSERT_TRUE(diag.waitForFinished(60000));
    EXPECT_EQ(diag.exitCode(), c.code);
    const QByteArray err = diag.readAllStandardError();
    EXPECT_TRUE(err.startsWith(c.line)) << err.toStdString();
    EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
  }
}

}  // namespace
}  // namespace orvane
