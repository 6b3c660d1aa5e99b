// Child processes: output capture, poll / terminate / wait, one-shot runs with a time-out, and the
// child ending with its parent however the parent ends (forced kill included).
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "child_modes.h"
#include "platform/child_process.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace {

using orvane::ChildOptions;
using orvane::ChildOutput;
using orvane::ChildProcess;

std::string self_exe() { return orvane::executable_path(); }

// Waits (bounded) until process `pid` has ended.
bool ends_within(orvane::ProcessId pid, int timeout_ms) {
  // The waiting thread is left to finish on its own when the deadline passes first.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([pid, done] {
    orvane::wait_for_process_exit(pid);
    done->set_value();
  }).detach();
  return ended.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
}

TEST(ChildProcess, MergedOutputComesLineByLineAndExitCodeIsKept) {
  auto child = ChildProcess::start({{self_exe(), "--cp-print", "3", "行"}, ChildOutput::merged});
  ASSERT_TRUE(child) << child.error();
  std::vector<std::string> lines;
  for (std::string line; (*child)->read_line(line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), 6u);  // three on each stream, interleaved
  EXPECT_NE(std::find(lines.begin(), lines.end(), "行 2"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "err 2"), lines.end());
  EXPECT_EQ((*child)->wait(10000), 3);
  EXPECT_FALSE((*child)->running());
}

TEST(ChildProcess, SeparateStreamsAndEnvironmentInRunCaptured) {
  auto run = orvane::run_captured({self_exe(), "--cp-env", "OV_TEST_VALUE"}, 10000, {{"OV_TEST_VALUE", "a b&c\"d"}});
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_code, 0);
  const auto lf = [](std::string s) {  // Windows writes text-mode line ends
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
  };
  EXPECT_EQ(lf(run->out), "a b&c\"d\n");
  EXPECT_EQ(lf(run->err), "done\n");
}

TEST(ChildProcess, RunCapturedKillsWhatOverrunsItsTime) {
  const auto begin = std::chrono::steady_clock::now();
  auto run = orvane::run_captured({self_exe(), "--cp-sleep", "60000"}, 300);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_NE(run->exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

TEST(ChildProcess, MissingProgramIsAnErrorNamingIt) {
  auto child = ChildProcess::start({{"/nonexistent/folder/sing-box.exe", "run"}});
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find("sing-box.exe"), std::string::npos);
}

TEST(ChildProcess, PollTerminateAndWaitWithTimeOut) {
  auto child = ChildProcess::start({{self_exe(), "--cp-sleep", "60000"}, ChildOutput::discard});
  ASSERT_TRUE(child);
  ChildProcess& c = **child;
  EXPECT_FALSE(c.poll());
  EXPECT_FALSE(c.wait(50));  // still running: the wait times out
  // Several threads at once: polls while one terminates.
  std::vector<std::thread> pollers;
  for (int i = 0; i < 3; ++i)
    pollers.emplace_back([&] {
      for (int k = 0; k < 100; ++k) (void)c.running();
    });
  EXPECT_TRUE(c.terminate());
  for (auto& t : pollers) t.join();
  EXPECT_TRUE(c.wait(10000).has_value());
  EXPECT_TRUE(c.terminate());  // already ended: still fine
}

// The last-chance kill goes through the handle taken from native() (a pidfd on Linux, which names
// this child and no later process with its id).
TEST(ChildProcess, TheLastChanceKillEndsTheChildThroughItsHandle) {
  auto child = ChildProcess::start({{self_exe(), "--cp-sleep", "60000"}, ChildOutput::discard});
  ASSERT_TRUE(child);
  const orvane::NativeChild handle = (*child)->native();
  ASSERT_NE(handle, 0);
  ChildProcess::emergency_kill(handle);
  EXPECT_TRUE((*child)->wait(10000).has_value());
  ChildProcess::emergency_kill(handle);  // reaped by now: harmless
}

TEST(ChildProcess, EndsWhenItsParentIsKilled) {
  ChildOptions parent_options{{self_exe(), "--cp-parent", "x"}, ChildOutput::merged};
  parent_options.die_with_parent = false;  // this one we kill ourselves
  auto parent = ChildProcess::start(parent_options);
  ASSERT_TRUE(parent);
  std::string line;  // the parent prints its child's id once it runs
  ASSERT_TRUE((*parent)->read_line(line));
  const auto grandchild = orvane::parse_process_id(line);
  ASSERT_TRUE(grandchild) << line;
  EXPECT_FALSE(ends_within(*grandchild, 200));  // alive while its parent lives
  ASSERT_TRUE((*parent)->terminate());          // SIGKILL / TerminateProcess: no clean-up runs
  (*parent)->wait(10000);
  const bool ended = ends_within(*grandchild, 10000);
  if (!ended) orvane::kill_process(*grandchild);
  EXPECT_TRUE(ended);
}

// A child's output ends when that child ends, however many other children other threads start at
// the same time: none of them may be handed (and keep open) the pipe of another.
TEST(ChildProcess, OutputEndsWithItsChildWhileOtherThreadsStartChildren) {
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<ChildProcess>> sleepers;  // long-lived children started meanwhile
  std::thread starter([&] {
    while (!stop.load() && sleepers.size() < 40) {
      auto c = ChildProcess::start({{self_exe(), "--cp-sleep", "60000"}, ChildOutput::separate});
      if (c) sleepers.push_back(std::move(*c));
    }
  });
  // A failure ends the starter first: a test that returned with the thread still running would end
  // the whole suite (std::terminate).
  const auto fail_after_stopping = [&](const std::string& why) {
    stop = true;
    starter.join();
    sleepers.clear();  // ends the sleepers, and with them any stray pipe ends
    ADD_FAILURE() << why;
  };
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    auto child = ChildProcess::start({{self_exe(), "--cp-print", "1", "x"}, ChildOutput::separate});
    if (!child) return fail_after_stopping("the child did not start: " + child.error());
    const std::shared_ptr<ChildProcess> c(std::move(*child));
    auto out = std::async(std::launch::async, [c] { return c->read_all(ChildProcess::Stream::out); });
    auto err = std::async(std::launch::async, [c] { return c->read_all(ChildProcess::Stream::err); });
    // The child prints and exits at once: its streams end then, not when a sleeper does.
    const bool ended = out.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
                       err.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) return fail_after_stopping("a child's output stayed open after it ended");
    EXPECT_EQ(out.get().substr(0, 3), "x 1");
  }
  stop = true;
  starter.join();
  EXPECT_GT(sleepers.size(), 0u);
}

TEST(Ports, FreePortsArePickedAboveABusyOne) {
  const int base = orvane::_free_tcp_port();
  ASSERT_GT(base, 0);
  EXPECT_TRUE(orvane::_is_port_free(base));
  EXPECT_EQ(orvane::_pick_free_port(base, 200, {}), base);
  EXPECT_NE(orvane::_pick_free_port(base, 200, {base}), base);
  EXPECT_FALSE(orvane::_port_open("127.0.0.1", base, 0.3));
}

}  // namespace

int run_child_process_mode(int argc, char** raw_argv) {
  const std::vector<std::string> args = orvane::utf8_arguments(argc, raw_argv);
  if (args.size() < 3) return -1;
  const std::string& mode = args[1];
  if (mode == "--cp-print" && args.size() >= 4) {
    const int n = std::atoi(args[2].c_str());
    for (int i = 1; i <= n; ++i) {
      std::cout << args[3] << " " << i << "\n" << std::flush;
      std::cerr << "err " << i << "\n" << std::flush;
    }
    return 3;
  }
  if (mode == "--cp-env") {
    const char* v = std::getenv(args[2].c_str());
    std::cout << (v ? v : "(unset)") << "\n";
    std::cerr << "done\n";
    return 0;
  }
  if (mode == "--cp-sleep") {
    orvane::sleep_ms(std::atoi(args[2].c_str()));
    return 0;
  }
  if (mode == "--cp-parent") {
    auto child = ChildProcess::start({{self_exe(), "--cp-sleep", "60000"}, ChildOutput::discard});
    if (!child) return 2;
    std::cout << (*child)->pid() << std::endl;
    orvane::sleep_ms(60000);
    return 0;
  }
  return -1;
}

namespace {

// The Windows stale-core command. What it must say is checked as text everywhere; on Windows (wine)
// the system's PowerShell path is checked and the whole kill runs without ending anything of ours.
TEST(StaleCores, WindowsCommandMatchesOnlyOwnCoresByTheWholePath) {
  const std::string command = orvane::detail::stale_core_command("sing-box.exe");
  // Only processes of that name, only the current user's account, never this process.
  EXPECT_NE(command.find("Win32_Process -Filter \"Name='sing-box.exe'\""), std::string::npos) << command;
  EXPECT_NE(command.find("GetOwnerSid"), std::string::npos) << command;
  EXPECT_NE(command.find("WindowsIdentity]::GetCurrent().User.Value"), std::string::npos) << command;
  EXPECT_NE(command.find("$_.ProcessId -ne $PID"), std::string::npos) << command;
  // The path comes from the environment, must be set, and matches one whole argument: quoted, or
  // between blanks, or last. A bare Contains would also end a core of "run-config.json.bak".
  EXPECT_NE(command.find(std::string("$cfg = $env:") + orvane::detail::STALE_CONFIG_VAR), std::string::npos);
  EXPECT_NE(command.find("if ($cfg -and $me)"), std::string::npos) << command;
  for (const char* form :
       {"$c.Contains(' \"' + $cfg + '\"')", "$c.Contains(' ' + $cfg + ' ')", "$c.EndsWith(' ' + $cfg)"})
    EXPECT_NE(command.find(form), std::string::npos) << form;
  EXPECT_EQ(command.find("$c.Contains($cfg)"), std::string::npos) << command;
  // A name that could change the command is refused.
  for (const char* bad : {"", "a'b.exe", "a\"b.exe", "a b.exe", "x;rm.exe", "$(x).exe"})
    EXPECT_EQ(orvane::detail::stale_core_command(bad), "") << bad;

#ifdef _WIN32
  const std::string powershell = orvane::detail::system_powershell_path();
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::string system_dir;
  for (UINT i = 0; i < n; ++i) system_dir += static_cast<char>(dir[i]);
  EXPECT_EQ(powershell, system_dir + "\\WindowsPowerShell\\v1.0\\powershell.exe");
  // Whatever PowerShell this system has (wine's may be a stub), the kill ends within its time-out
  // and this process lives on.
  auto ended = std::async(std::launch::async,
                          [] { return orvane::kill_stale_cores("sing-box.exe", "C:\\nowhere\\run-config.json"); });
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(ended.get(), 0);
#else
  EXPECT_EQ(orvane::detail::system_powershell_path(), "");
#endif
}

}  // namespace
