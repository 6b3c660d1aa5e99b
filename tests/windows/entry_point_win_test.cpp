// The real OrvaneProxy.exe on Windows, from a folder laid out as a user unzips it, with the stand-in
// core as core\sing-box.exe: a profile that connects by itself sets the user's Internet Settings to
// the core's port, traffic through that port reaches the node, and when the client is killed the
// guard writes the user's previous setting back and the job object takes the core with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h would pull in the old winsock.h.
#include <tlhelp32.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/config_store.h"
#include "support/test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
// The path is relative to HKEY_CURRENT_USER. The tests change the real proxy settings of the
// account that runs them, which is why the fixture saves and restores them.
constexpr const wchar_t* INTERNET_SETTINGS = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Polls every 50 ms on the calling thread. The check after the deadline catches a condition that
// came true during the last sleep, and with a timeout of 0 it is the one check made. The time
// spent inside done() is not cut short.
bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// --- the user's Internet Settings ------------------------------------------------------------

std::optional<DWORD> read_dword(const wchar_t* name) {
  DWORD value = 0, size = sizeof value;
  // A value that is missing or of another type fails here and is reported as absent.
  if (RegGetValueW(HKEY_CURRENT_USER, INTERNET_SETTINGS, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return value;
}

std::optional<std::wstring> read_text(const wchar_t* name) {
  DWORD size = 0;
  // With no buffer this call yields just the size in bytes, terminating null included; the second
  // call fetches the text.
  if (RegGetValueW(HKEY_CURRENT_USER, INTERNET_SETTINGS, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, INTERNET_SETTINGS, name, RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // Drops the terminating null so that the length covers the text alone. For 12 characters the
  // size is 26 bytes, the string starts with 13 elements and ends with 12.
  value.resize(wcslen(value.c_str()));
  return value;
}

// Writes the number if there is one, otherwise the text, and deletes the value when both are
// empty. Passing a saved nullopt therefore restores a value that did not exist. A failed ASSERT
// leaves this function but not its caller.
void write_value(const wchar_t* name, std::optional<DWORD> number, std::optional<std::wstring> text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, INTERNET_SETTINGS, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (number) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*number), sizeof(DWORD));
  } else if (text) {
    // The registry counts bytes, and a REG_SZ value should carry its terminating null, hence the +
    // 1.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text->c_str()),
                   static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t)));
  } else {
    RegDeleteValueW(key, name);
  }
  RegCloseKey(key);
}

// "ProxyEnable=1 ProxyServer=…" as one line, for comparisons and failure messages.
std::string proxy_view() {
  const auto enable = read_dword(L"ProxyEnable");
  const auto server = read_text(L"ProxyServer");
  std::string view = "ProxyEnable=" + (enable ? std::to_string(*enable) : std::string("(none)"));
  view += " ProxyServer=";
  // A missing value shows as "(none)" and an empty one as nothing, so the two compare as
  // different. Characters outside ASCII become '?'.
  if (server)
    for (wchar_t c : *server) view += static_cast<char>(c < 128 ? c : '?');
  else
    view += "(none)";
  return view;
}

// --- processes -------------------------------------------------------------------------------

// Ids of the running processes whose executable is `exe`.
std::vector<DWORD> processes_of(const fs::path& exe) {
  std::vector<DWORD> found;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    // The snapshot gives a bare file name, so this is a first sieve before a process is opened.
    // The full path decides below.
    if (_wcsicmp(entry.szExeFile, exe.filename().c_str()) != 0) continue;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    // A process that has already ended, or that may not be opened, is skipped.
    if (!h) continue;
    wchar_t image[MAX_PATH * 2];
    DWORD size = static_cast<DWORD>(std::size(image));
    std::error_code ec;
    // equivalent compares the files themselves, so another spelling of the path still matches
    // while a program of the same name in another folder does not. With ec it returns false on an
    // error instead of throwing.
    if (QueryFullProcessImageNameW(h, 0, image, &size) && fs::equivalent(fs::path(image), exe, ec))
      found.push_back(entry.th32ProcessID);
    CloseHandle(h);
  }
  CloseHandle(snap);
  return found;
}

// TerminateProcess merely starts the ending, so each process is waited for, up to 10 s.
// SYNCHRONIZE is the right that wait needs.
void terminate_all(const fs::path& exe) {
  for (DWORD pid : processes_of(exe)) {
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
      TerminateProcess(h, 1);
      WaitForSingleObject(h, 10000);
      CloseHandle(h);
    }
  }
}

// --- sockets ---------------------------------------------------------------------------------

int free_port() {
  // The port in the address stays 0, which lets the system choose a free one; getsockname then
  // tells which. The socket is closed before returning so that another program can bind the
  // number. The result is 0 on failure.
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  closesocket(s);
  return port;
}

// recv may deliver fewer bytes than asked for, so it is repeated until n are in. A closed
// connection, an error or a timeout gives false; n = 0 succeeds at once.
bool read_exact(SOCKET s, char* out, int n) {
  while (n > 0) {
    const int got = recv(s, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= got;
  }
  return true;
}

bool send_all(SOCKET s, const std::string& bytes) {
  return send(s, bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
}

// Reads one byte at a time so that nothing after the line end is taken from the socket. The '\n'
// is dropped. An empty line, a closed connection and a timeout all look the same to the caller: an
// empty string.
std::string read_line(SOCKET s) {
  std::string line;
  char c = 0;
  while (line.size() < 256 && recv(s, &c, 1, 0) == 1 && c != '\n') line += c;
  return line;
}

void set_timeouts(SOCKET s) {
  // Windows takes these timeouts as a DWORD of milliseconds, not as a timeval. They keep a silent
  // peer from blocking a thread for good.
  const DWORD ms = 30000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// A SOCKS5 node on loopback that answers every CONNECT itself: it records the requested target
// and replies to each line with "pong <line>".
class SocksNode {
 public:
  SocksNode() {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 16) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    // Started in the constructor body, when the members declared after acceptor_, such as the
    // mutex, already exist and the socket is listening.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: closing the listener makes the blocked accept return, and joining the
  // acceptor ends all additions to workers_, so the loop can walk it without a lock. A worker ends
  // when its client closes or its socket times out.
  ~SocksNode() {
    stop_ = true;
    closesocket(listener_);
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }
  int port() const { return port_; }
  std::vector<std::string> targets() {
    // Workers may still be adding targets, so a copy is handed out under the lock.
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      SOCKET c = accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      // One thread per connection, so several clients can be served at the same time.
      workers_.emplace_back([this, c] {
        serve(c);
        closesocket(c);
      });
    }
  }
  // Walks through the SOCKS5 exchange in order: greeting, method choice, request, reply, then
  // lines. Anything unexpected ends it, and the caller closes the socket.
  void serve(SOCKET c) {
    set_timeouts(c);
    char head[2];
    if (!read_exact(c, head, 2) || head[0] != 5) return;
    // Without the cast a count above 127 would turn negative and then into a huge size.
    std::string methods(static_cast<unsigned char>(head[1]), '\0');
    // Whatever methods were offered, the answer is 0, no authentication. The explicit length is
    // needed because the literal contains a null byte.
    if (!read_exact(c, methods.data(), static_cast<int>(methods.size())) || !send_all(c, std::string("\x05\x00", 2)))
      return;
    char req[4];
    // Byte 1 is the command, and 1 is CONNECT; byte 3 is the address type.
    if (!read_exact(c, req, 4) || req[1] != 1) return;
    std::string target;
    // Type 1 is four IPv4 bytes and type 3 a name preceded by its length. Any other type, IPv6
    // included, ends the connection.
    if (req[3] == 1) {
      unsigned char ip[4];
      if (!read_exact(c, reinterpret_cast<char*>(ip), 4)) return;
      target = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
               std::to_string(ip[3]);
    } else if (req[3] == 3) {
      char n = 0;
      if (!read_exact(c, &n, 1)) return;
      target.resize(static_cast<unsigned char>(n));
      if (!read_exact(c, target.data(), static_cast<int>(target.size()))) return;
    } else {
      return;
    }
    unsigned char port[2];
    if (!read_exact(c, reinterpret_cast<char*>(port), 2)) return;
    target += ":" + std::to_string(port[0] * 256 + port[1]);
    {
      // Recorded before the reply goes out, so a client that has its answer will find its target
      // in targets(). The block releases the lock before sending.
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
    }
    if (!send_all(c, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10))) return;
    for (std::string line = read_line(c); !line.empty(); line = read_line(c))
      if (!send_all(c, "pong " + line + "\n")) return;
  }

  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

// One line through a SOCKS5 port to 127.0.0.1:9 (nothing listens there: only the node answers).
std::string exchange_through(int proxy_port, const std::string& line) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  set_timeouts(s);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(proxy_port));
  std::string answer;
  char reply[10];
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && send_all(s, std::string("\x05\x01\x00", 3)) &&
      read_exact(s, reply, 2) && reply[1] == 0 &&
      send_all(s, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x09", 10)) && read_exact(s, reply, 10) &&
      reply[1] == 0 && send_all(s, line + "\n"))
    answer = read_line(s);
  closesocket(s);
  return answer;
}

// --- the fixture -------------------------------------------------------------------------------

class WindowsEntryPoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything else, because TearDown writes back whatever these two hold.
    saved_enable_ = read_dword(L"ProxyEnable");
    saved_server_ = read_text(L"ProxyServer");

    // The folder a user unzips: the executable, its DLLs and plugins, the artwork; the core in core\.
    const fs::path bin = test::bin_dir();
    for (const auto& entry : fs::directory_iterator(bin)) {
      const auto ext = entry.path().extension();
      // Running from a folder of its own lets processes_of tell this test's processes from others
      // with the same file names.
      if (entry.path().filename() == "OrvaneProxy.exe" || ext == ".dll")
        fs::copy_file(entry.path(), install.path() / entry.path().filename());
    }
    for (const char* sub : {"platforms", "styles", "assets"})
      if (fs::exists(bin / sub)) fs::copy(bin / sub, install.path() / sub, fs::copy_options::recursive);
    fs::create_directories(install.path() / "core");
    fs::copy_file(bin.parent_path() / "standin" / "sing-box.exe", core_exe());

    Json profile = default_profile();
    profile["proxies"] = Json::array({Json{{"id", "5a5a5a5a5a5a"},
                                           {"name", "本地 socks"},
                                           {"type", "socks"},
                                           {"server", "127.0.0.1"},
                                           {"port", node.port()}}});
    // Must equal the id of the node above.
    profile["selected"] = "5a5a5a5a5a5a";
    // Kept in a member because the tests build the expected ProxyServer text from it.
    mixed_port_ = free_port();
    profile["settings"]["mixed_port"] = mixed_port_;
    profile["settings"]["api_port"] = free_port();
    profile["settings"]["auto_connect"] = true;
    for (const char* k : {"ads", "cn_direct", "streaming", "lan", "privacy"}) profile["settings"]["rules"][k] = false;
    fs::create_directories(folder());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // client starts.
    std::ofstream(folder() / "profiles.json", std::ios::binary) << _profile_bytes(profile);
  }

  // The processes end before the settings are written back; a guard still alive could otherwise
  // overwrite them afterwards. client_ is null if the start failed.
  void TearDown() override {
    if (client_) {
      TerminateProcess(client_, 1);
      CloseHandle(client_);
    }
    terminate_all(install.path() / "OrvaneProxy.exe");
    terminate_all(core_exe());
    write_value(L"ProxyEnable", saved_enable_, std::nullopt);
    write_value(L"ProxyServer", std::nullopt, saved_server_);
  }

  fs::path folder() const { return data.path() / "OrvaneProxy"; }
  // The program's own log files, for failure messages.
  std::string logs() const {
    // The exit code reads -1 without a client and 259 while it is still running. The tests also
    // search the returned text for log messages.
    DWORD code = 0;
    std::string text = "client exit code " +
                       std::to_string(client_ && GetExitCodeProcess(client_, &code) ? static_cast<long>(code) : -1L) +
                       "\n";
    std::error_code ec;
    // The error_code forms make a missing folder add nothing instead of throwing.
    for (auto it = fs::recursive_directory_iterator(data.path(), ec); !ec && it != fs::end(it); it.increment(ec))
      text += test::path_utf8(it->path()) + "\n";
    for (auto it = fs::recursive_directory_iterator(folder() / "logs", ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      std::ifstream in(it->path(), std::ios::binary);
      text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }
  fs::path core_exe() const { return install.path() / "core" / "sing-box.exe"; }

  // Starts the installed client with the private data folder on the offscreen platform.
  void start_client() {
    // An environment block is a run of null-terminated strings closed by one more null. The test's
    // own variables are passed on, so one set just before the call reaches the client.
    std::wstring env;
    for (const wchar_t* p = GetEnvironmentStringsW(); *p; p += wcslen(p) + 1) {
      const std::wstring var = p;
      // Inherited entries for the two names are left out so that the values added below are the
      // only ones. Case is ignored, as Windows does for variable names; the lengths 8 and 16
      // include the '='.
      if (_wcsnicmp(var.c_str(), L"APPDATA=", 8) == 0 || _wcsnicmp(var.c_str(), L"QT_QPA_PLATFORM=", 16) == 0) continue;
      env += var;
      env += L'\0';
    }
    env += L"APPDATA=" + data.path().wstring() + L'\0';
    env += L"QT_QPA_PLATFORM=offscreen";
    env += L'\0';
    env += L'\0';
    const std::wstring exe = (install.path() / "OrvaneProxy.exe").wstring();
    // CreateProcessW may write to the command line, so it gets a modifiable copy. The quotes keep
    // a path with spaces in one piece.
    std::wstring cmd = L"\"" + exe + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                               install.path().c_str(), &si, &pi))
        << GetLastError();
    CloseHandle(pi.hThread);
    // The process handle stays open for the tests to wait on and for TearDown to close.
    client_ = pi.hProcess;
  }

  struct Winsock {
    Winsock() {
      WSADATA wsa;
      WSAStartup(MAKEWORD(2, 2), &wsa);
    }
    ~Winsock() { WSACleanup(); }
  };

  test::TempDir install{"install"};
  test::TempDir data{"appdata"};
  // Declared before node, whose constructor already opens a socket. Destruction runs in reverse,
  // so the node closes its sockets before WSACleanup.
  Winsock winsock_;
  SocksNode node;
  int mixed_port_ = 0;
  HANDLE client_ = nullptr;
  std::optional<DWORD> saved_enable_;
  std::optional<std::wstring> saved_server_;
};

TEST_F(WindowsEntryPoint, ConnectsByItselfAndTheGuardAndTheJobCleanUpAfterAKill) {
  // The user's own proxy, which the client must give back.
  write_value(L"ProxyEnable", 1, std::nullopt);
  write_value(L"ProxyServer", std::nullopt, L"proxy.corp.example:8080");
  // Read back in the same form that the later comparison uses.
  const std::string users = proxy_view();

  start_client();
  const std::string ours = "ProxyEnable=1 ProxyServer=127.0.0.1:" + std::to_string(mixed_port_);
  ASSERT_TRUE(wait_until([&] { return proxy_view() == ours; }, 90000)) << proxy_view() << "\n" << logs();
  ASSERT_EQ(processes_of(core_exe()).size(), 1u);
  EXPECT_TRUE(fs::exists(folder() / "kept-proxy.txt"));
  // The guard: a second OrvaneProxy.exe from the same folder.
  EXPECT_TRUE(wait_until([&] { return processes_of(install.path() / "OrvaneProxy.exe").size() == 2; }, 30000));

  // Traffic through the port the system proxy names arrives at the node.
  EXPECT_EQ(exchange_through(mixed_port_, "ping"), "pong ping");
  EXPECT_THAT(node.targets(), ::testing::Contains("127.0.0.1:9"));

  // Killed as `taskkill /F` does: the guard writes the user's setting back, the job ends the core.
  ASSERT_TRUE(TerminateProcess(client_, 1));
  // Waits for the real end of the client, so what follows is the work of the processes left
  // behind.
  ASSERT_EQ(WaitForSingleObject(client_, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(wait_until([&] { return proxy_view() == users; }, 30000)) << proxy_view();
  EXPECT_TRUE(wait_until([&] { return processes_of(core_exe()).empty(); }, 30000)) << "stray core";
  EXPECT_TRUE(wait_until([&] { return !fs::exists(folder() / "kept-proxy.txt"); }, 30000));
}

// The watchdog in the real program with the stand-in core under Windows: a core kept busy carrying
// traffic for longer than a hang takes is left alone; a core that goes deaf (alive, answering
// nothing) is ended and started again with the system proxy on the new core.
TEST_F(WindowsEntryPoint, ABusyCoreIsLeftAloneAndADeafOneIsStartedAgain) {
  const fs::path fault = data.path() / "core-fault";
  // start_client copies this process's environment, so both variables are set just before it and
  // removed right after, which keeps them out of later starts.
  SetEnvironmentVariableW(L"STANDIN_DEAF_FILE", fault.c_str());
  SetEnvironmentVariableW(L"ORVANE_RESTART_PAUSE_MS", L"50");
  start_client();
  SetEnvironmentVariableW(L"STANDIN_DEAF_FILE", nullptr);
  SetEnvironmentVariableW(L"ORVANE_RESTART_PAUSE_MS", nullptr);
  const std::string ours = "ProxyEnable=1 ProxyServer=127.0.0.1:" + std::to_string(mixed_port_);
  ASSERT_TRUE(wait_until([&] { return proxy_view() == ours; }, 90000)) << proxy_view() << "\n" << logs();
  // The process id is kept: an unchanged list later means the same core, a different one means a
  // restart.
  const std::vector<DWORD> first = processes_of(core_exe());
  ASSERT_EQ(first.size(), 1u);

  // Busy: four connections carry lines through the core without a pause for longer than the
  // watchdog gives a silent controller (5 s), twice over.
  std::atomic<long> exchanged{0};
  std::atomic<bool> broken{false};
  const auto busy_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::thread> pumps;
  for (int i = 0; i < 4; ++i)
    pumps.emplace_back([&, i] {
      // The first failed exchange stops all four threads, each at its next check.
      while (std::chrono::steady_clock::now() < busy_until && !broken) {
        const std::string line = "busy " + std::to_string(i);
        // Every line uses a new connection, so the load includes the handshake as well as the
        // data.
        if (exchange_through(mixed_port_, line) == "pong " + line)
          ++exchanged;
        else
          broken = true;
      }
    });
  for (auto& t : pumps) t.join();
  EXPECT_FALSE(broken) << "traffic through the busy core failed after " << exchanged << " exchanges\n" << logs();
  EXPECT_GT(exchanged.load(), 0);
  EXPECT_EQ(processes_of(core_exe()), first) << logs();
  // The watchdog must not even have logged that the core gave no answer; the same text is expected
  // after the deaf phase.
  EXPECT_EQ(logs().find("没有响应"), std::string::npos) << logs();
  EXPECT_EQ(proxy_view(), ours);

  // Deaf: the process lives on, its sockets answer nothing.
  std::ofstream(fault) << "deaf";
  // The vanished file is the sign that the core has taken up the fault.
  ASSERT_TRUE(wait_until([&] { return !fs::exists(fault); }, 10000)) << "the core never went deaf";
  // All four must hold in the same check: a single core, a new process id, the log line for the
  // first restart, and the system proxy on the client's port. During the change some of them can
  // be true before the others.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto now = processes_of(core_exe());
        return now.size() == 1 && now != first && logs().find("核心已重新启动（第 1 次）") != std::string::npos &&
               proxy_view() == ours;
      },
      60000))
      << proxy_view() << "\n"
      << logs();
  EXPECT_NE(logs().find("没有响应"), std::string::npos);
  EXPECT_EQ(exchange_through(mixed_port_, "after"), "pong after") << "traffic through the new core";
}

}  // namespace
}  // namespace orvane
