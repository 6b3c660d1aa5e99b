#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "broken_heap.h"
#include "child_modes.h"
#include "platform/fatal_handler.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_proxy.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include "support/desktop_settings.h"
#endif

namespace orvane {

namespace {

// Waits until the file exists and is not empty; gives its text or "" on time-out.
std::string wait_for_file(const std::filesystem::path& p, int timeout_ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (std::filesystem::file_size(p, ec) > 0 && !ec) {
      sleep_ms(50);
      return test::file_bytes(p);
    }
    sleep_ms(20);
  }
  return {};
}

// The system proxy as another program sees it (on Linux through the gsettings tool: this process
// caches what it has read).
bool proxy_is_on() {
#ifdef _WIN32
  return read_system_proxy().first != 0;
#else
  return test::proxy_mode() == "'manual'";
#endif
}

template <int N>
void noop_action() noexcept {}

}  // namespace

namespace {

TEST(Process, IdAndPathOfOurselves) {
  EXPECT_GT(current_process_id(), 0);
  const std::string exe = executable_path();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(std::filesystem::exists(test::utf8_path(exe)));
}

TEST(Process, WaitOnMissingProcessReturnsAtOnce) {
  for (ProcessId pid : {ProcessId{0}, ProcessId{-1}, ProcessId{2147483000}, ProcessId{99999999999}}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_process_exit(pid), WaitOutcome::no_process) << pid;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

TEST(Process, DetachedChildGetsFolderNullStreamsAndNoInheritedDescriptors) {
  test::TempDir dir("spawn");
  const auto report = dir.path() / test::utf8_path("报告.txt");
  ASSERT_TRUE(spawn_detached({executable_path(), "--child-report", test::path_utf8(report)}, dir.str()));
  const std::string text = wait_for_file(report);
  ASSERT_FALSE(text.empty());
  const size_t at = text.find("cwd=");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string cwd = text.substr(at + 4, text.find('\n', at) - at - 4);
  EXPECT_TRUE(std::filesystem::equivalent(test::utf8_path(cwd), dir.path())) << cwd;
#ifndef _WIN32
  // 0-2 on /dev/null, plus the one the directory listing itself opens.
  EXPECT_NE(text.find("stdin=/dev/null"), std::string::npos) << text;
  int fds = 0;
  for (size_t at = 0; (at = text.find("fd=", at)) != std::string::npos; ++at) ++fds;
  EXPECT_LE(fds, 4) << text;
#endif
}

TEST(Process, SpawnOfMissingProgramFails) {
  test::TempDir dir("nospawn");
  EXPECT_FALSE(spawn_detached({test::path_utf8(dir.path() / "no-such-program.exe")}, dir.str()));
  EXPECT_FALSE(spawn_detached({}, dir.str()));
}

TEST(Process, WaitReturnsWhenTheProcessIsKilled) {
  test::TempDir dir("wait");
  const auto pidfile = dir.path() / "pid";
  ASSERT_TRUE(spawn_detached({executable_path(), "--child-sleep", test::path_utf8(pidfile), "60000"}, dir.str()));
  const auto pid = parse_process_id(wait_for_file(pidfile));
  ASSERT_TRUE(pid.has_value());
  auto waited = std::async(std::launch::async, [&] { return wait_for_process_exit(*pid); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  ASSERT_TRUE(kill_process(*pid));
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waited.get(), WaitOutcome::exited);
}

TEST(FatalHandler, ReportsOnceWithTrailTypeAndMessage) {
  struct Case {
    const char* kind;
    const char* expected;
  };
  const Case cases[] = {
      {"throw", "std::runtime_error: boom from a worker"},
      {"null", ""},
      {"abort", ""},
  };
  for (const auto& c : cases) {
    test::TempDir dir("crash");
    const auto report = dir.path() / "report.txt";
    const auto pidfile = dir.path() / "unused";
    ASSERT_TRUE(spawn_detached({executable_path(), "--child-crash", c.kind, test::path_utf8(report)}, dir.str()));
    const std::string text = wait_for_file(report, 20000);
    EXPECT_NE(text.find("Traceback"), std::string::npos) << c.kind << ": " << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.kind << ": " << text;
  }
}

TEST(FatalHandler, AStuckHandlerDoesNotKeepTheProcessAlive) {
  test::TempDir dir("stuck");
  const auto report = dir.path() / "report.txt";
  ASSERT_TRUE(spawn_detached({executable_path(), "--child-crash", "hang", test::path_utf8(report)}, dir.str()));
  const auto pid = parse_process_id(wait_for_file(test::utf8_path(test::path_utf8(report) + ".pid")));
  ASSERT_TRUE(pid);
  auto ended = std::async(std::launch::async, [&] { return wait_for_process_exit(*pid); });
  ASSERT_FALSE(wait_for_file(report, 20000).empty());
  // The handler never returns; the watchdog ends the process within seconds.
  const bool ended_in_time = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended_in_time) kill_process(*pid);
  EXPECT_TRUE(ended_in_time);
  EXPECT_EQ(ended.get(), WaitOutcome::exited);
}

TEST(FatalHandler, BrokenHeapStillSwitchesTheProxyOffRunsTheActionsAndEnds) {
  // The child breaks its heap (every allocation blocks, as after heap corruption inside the
  // allocator), then faults. The proxy must go off and the emergency actions run all the same, and
  // the watchdog must end the process when the report cannot be built.
  for (const char* kind : {"segv", "terminate"}) {
    // Off before: the child keeps that as the user's setting and switches the proxy on itself.
    ASSERT_TRUE(set_system_proxy(false, 0));
    test::TempDir dir("heap");
    const auto marker = dir.path() / "action.txt";
    ASSERT_TRUE(spawn_detached({executable_path(), "--child-broken-heap", kind, test::path_utf8(marker)}, dir.str()));
    const auto pid = parse_process_id(wait_for_file(test::utf8_path(test::path_utf8(marker) + ".pid")));
    ASSERT_TRUE(pid) << kind;
    auto ended = std::async(std::launch::async, [&] { return wait_for_process_exit(*pid); });
    // The watchdog gives the fault path 5 s; the rest is slack for a loaded machine.
    const bool ended_in_time = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended_in_time) kill_process(*pid);
    EXPECT_TRUE(ended_in_time) << kind;
    ended.wait();
    EXPECT_FALSE(proxy_is_on()) << kind;
    EXPECT_EQ(test::file_bytes(marker), "emergency action\n") << kind;
    EXPECT_FALSE(std::filesystem::exists(test::utf8_path(test::path_utf8(marker) + ".kept"))) << kind;
  }
}

TEST(EmergencyActions, FixedTableTakesEachActionOnce) {
  EXPECT_FALSE(add_emergency_action(nullptr));
  const EmergencyAction actions[] = {noop_action<0>, noop_action<1>, noop_action<2>, noop_action<3>,
                                     noop_action<4>, noop_action<5>, noop_action<6>, noop_action<7>};
  for (EmergencyAction a : actions) EXPECT_TRUE(add_emergency_action(a));
  EXPECT_TRUE(add_emergency_action(noop_action<3>));   // already there: no second slot
  EXPECT_FALSE(add_emergency_action(noop_action<8>));  // the table is full
  remove_emergency_action(noop_action<5>);
  EXPECT_TRUE(add_emergency_action(noop_action<8>));
  for (EmergencyAction a : actions) remove_emergency_action(a);
  remove_emergency_action(noop_action<8>);
  EXPECT_TRUE(add_emergency_action(noop_action<9>));
  remove_emergency_action(noop_action<9>);
}

}  // namespace
}  // namespace orvane

namespace {

// The broken-heap child's emergency action: one write to a file opened beforehand.
#ifdef _WIN32
HANDLE g_action_file = INVALID_HANDLE_VALUE;
void mark_action() noexcept {
  DWORD written = 0;
  WriteFile(g_action_file, "emergency action\n", 17, &written, nullptr);
}
#else
int g_action_file = -1;
void mark_action() noexcept { (void)!write(g_action_file, "emergency action\n", 17); }
#endif

}  // namespace

int run_child_mode(int argc, char** raw_argv) {
  if (argc < 3) return -1;
#ifdef _WIN32
  // The crash children end without the system's crash dialog or debugger (which would hold them).
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#endif
  const std::vector<std::string> args = orvane::utf8_arguments(argc, raw_argv);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argc = static_cast<int>(argv.size());
  if (argc < 3) return -1;
  const std::string mode = argv[1];
  if (mode == "--child-sleep" && argc >= 4) {
    { std::ofstream(orvane::test::utf8_path(argv[2])) << orvane::current_process_id(); }
    orvane::sleep_ms(std::atoi(argv[3]));
    return 0;
  }
  if (mode == "--child-report") {
    std::ostringstream out;
    out << "cwd=" << orvane::test::path_utf8(std::filesystem::current_path()) << "\n";
#ifndef _WIN32
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      out << "fd=" << e.path().filename().string() << "\n";
    out << "stdin=" << std::filesystem::read_symlink("/proc/self/fd/0").string() << "\n";
#endif
    std::ofstream(orvane::test::utf8_path(argv[2]), std::ios::binary) << out.str();
    return 0;
  }
  if (mode == "--child-crash" && argc >= 4) {
    // KIND: throw (uncaught exception on another thread), abort, or null (access violation / SIGSEGV).
    static std::string report_file;
    static bool hang = false;
    report_file = argv[3];
    const std::string kind = argv[2];
    hang = kind == "hang";
    std::ofstream(orvane::test::utf8_path(report_file + ".pid")) << orvane::current_process_id();
    orvane::install_fatal_handler([](const std::string& report) {
      std::ofstream(orvane::test::utf8_path(report_file), std::ios::binary) << report;
      while (hang) orvane::sleep_ms(1000);  // a handler stuck on a lock
    });
    if (kind == "throw" || kind == "hang") {
      std::thread([] { throw std::runtime_error("boom from a worker"); }).join();
    } else if (kind == "abort") {
      std::abort();
    } else if (kind == "null") {
#ifdef _WIN32
      volatile int* p = nullptr;
      *p = 1;  // an access violation reaches the unhandled-exception filter
#else
      raise(SIGSEGV);  // as a bad pointer would, without tripping the sanitizers first
#endif
    }
    return 3;
  }
  if (mode == "--child-broken-heap" && argc >= 4) {
    // KIND: segv (a bad pointer) or terminate (an exception that nothing catches). FILE receives
    // the emergency action's mark; FILE.pid this process's id.
    const std::string kind = argv[2];
    const std::string file = argv[3];
#ifdef _WIN32
    g_action_file = CreateFileW(orvane::test::utf8_path(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
#else
    g_action_file = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#endif
    // Connected as a client is: the proxy switched on by this process, on record in a kept file.
    orvane::set_kept_proxy_file(orvane::test::utf8_path(file + ".kept"));
    if (!orvane::take_system_proxy(7890)) return 4;
    std::ofstream(orvane::test::utf8_path(file + ".pid")) << orvane::current_process_id();
    orvane::install_fatal_handler([](const std::string&) {});
    orvane::add_emergency_action(&mark_action);
    orvane::test::break_the_heap();
    if (kind == "terminate") {
      std::terminate();
    } else {
#ifdef _WIN32
      volatile int* p = nullptr;
      *p = 1;
#else
      raise(SIGSEGV);
#endif
    }
    return 3;
  }
  if (mode == "--child-kept-crash" && argc >= 5) {
    // KEPT PORT PIDFILE: keeps the proxy setting in KEPT, switches the proxy on at PORT (none for
    // 0: not connected), writes its id to PIDFILE, breaks its heap and faults.
    orvane::set_kept_proxy_file(orvane::path_from_utf8(argv[2]));
    orvane::install_fatal_handler([](const std::string&) {});
    const int port = std::atoi(argv[3]);
    if (port > 0 && !orvane::take_system_proxy(port)) return 4;
    { std::ofstream(orvane::test::utf8_path(argv[4])) << orvane::current_process_id(); }
    orvane::test::break_the_heap();
#ifdef _WIN32
    volatile int* p = nullptr;
    *p = 1;
#else
    raise(SIGSEGV);
#endif
    return 3;
  }
  if (mode == "--child-kept-hold" && argc >= 5) {
    // KEPT PORT PIDFILE: connects as a client does (the setting kept in KEPT, the proxy on at
    // PORT), writes its id to PIDFILE and waits to be killed.
    orvane::set_kept_proxy_file(orvane::path_from_utf8(argv[2]));
    if (!orvane::take_system_proxy(std::atoi(argv[3]))) return 4;
    { std::ofstream(orvane::test::utf8_path(argv[4])) << orvane::current_process_id(); }
    orvane::sleep_ms(120000);
    return 0;
  }
  if (mode == "--child-set-proxy") {
    const int port = std::atoi(argv[2]);
    const orvane::Status s = orvane::set_system_proxy(port > 0, port);
    const auto [enable, server] = orvane::read_system_proxy();
    std::printf("%s|%s|%d|%s\n", s.ok() ? "ok" : "fail", s.error().c_str(), enable, server.c_str());
    return 0;
  }
  return -1;
}
