#pragma once
// Helpers for the stand-in core's tests: running it, local servers (echo, HTTPS, Debian's microsocks
// and tinyproxy), and libcurl clients for the controller and for tunnels through the mixed port.
// Every process and thread started here is ended by its owner's destructor.
#include <QProcess>
#include <QProcessEnvironment>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace orvane::test {

using ojson = nlohmann::ordered_json;

std::filesystem::path standin_exe();
// The file name the program looks for in its core folder.
inline const char* core_exe_name() {
#ifdef _WIN32
  return "sing-box.exe";
#else
  return "sing-box";
#endif
}
// Puts the stand-in core into `core_dir` under the program's core file name, with (on Windows) the
// runtime libraries it loads, which a copy elsewhere would not find.
void install_standin_core(const std::filesystem::path& core_dir);
// Cores (the core's file name: a main core, a check, a temporary core) that this process started
// and that still run. Windows only: elsewhere tests look for their own files in command lines.
#ifdef _WIN32
int own_cores_running();
#endif
// Temporary one-node cores of this test process still running: processes whose command line names
// an "ov_sub_" file in this process's private temporary folder (tests of other processes may run
// their own at the same time). On Windows: the cores this process started that still run (callers
// end their main core before they look).
int temp_cores_running();
std::filesystem::path standin_fixture(const std::string& name);
int free_port();

struct ProcessResult {
  int code = -1;
  bool crashed = false;
  std::string out;
  std::string err;
};

// Runs the stand-in to its end (check, version, or a run that fails at once).
ProcessResult run_standin(const std::vector<std::string>& args, const QProcessEnvironment& env = {},
                          int timeout_ms = 20000);

// A child process that is killed and reaped when the object goes away.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const QProcessEnvironment& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running();
  // Waits for the process to end; false on time-out.
  bool wait_finished(int timeout_ms);
  int exit_code() const;
  bool crashed() const;
  std::string out();  // what it wrote to stdout so far
  std::string err();

 private:
  std::unique_ptr<QProcess> process_;
  std::string out_, err_;
};

bool wait_port_open(int port, int timeout_ms);

// A minimal configuration in the shape our client writes, with the given outbounds and groups.
// Ports and secret are filled in by `StandinCore`.
ojson base_config(int mixed_port, int api_port, const std::string& secret, const ojson& outbounds,
                  const std::string& final_tag = "select");

// A running stand-in core with its configuration file in a temporary folder.
class StandinCore {
 public:
  StandinCore(const ojson& config, const std::map<std::string, std::string>& env = {});
  bool ready(int timeout_ms = 10000);
  Child& process() { return *child_; }
  const std::string& config_path() const { return path_; }

 private:
  TempDir dir_{"core"};
  std::string path_;
  std::unique_ptr<Child> child_;
  int mixed_port_;
  int api_port_;
};

// Echoes every byte back on each connection (one thread per connection).
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  int port() const { return port_; }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int port_ = 0;
};

// Answers every request with "204 No Content" over TLS with the fixture certificate
// (www.gstatic.com), counting the requests it served.
class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  int port() const { return port_; }
  int served() const { return served_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
  int port_ = 0;
};

// Debian's microsocks (SOCKS5, user and password) and tinyproxy (HTTP proxy with basic auth); on
// Windows a stand-in core serves both (credentials are not checked there).
class SocksServer {
 public:
  SocksServer(const std::string& user, const std::string& password);
  int port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<Child> child_;
  std::unique_ptr<StandinCore> server_;
};

class HttpProxyServer {
 public:
  HttpProxyServer(const std::string& user, const std::string& password);
  int port() const { return port_; }

 private:
  TempDir dir_{"tinyproxy"};
  int port_;
  std::unique_ptr<Child> child_;
  std::unique_ptr<StandinCore> server_;
};

struct HttpResult {
  long status = 0;  // 0: no answer
  std::string body;
  std::string content_type;
  bool has_content_length = false;
};
HttpResult http_request(const std::string& method, const std::string& url, const std::string& authorization = {},
                        const std::string& body = {}, const std::string& proxy = {}, long timeout_ms = 10000);

// Opens a tunnel to 127.0.0.1:`port` through `proxy` ("socks5h://127.0.0.1:N" or "http://127.0.0.1:N"),
// sends `size` bytes and reads them back. Returns the bytes that came back intact (size on success).
std::size_t echo_through(const std::string& proxy, int port, std::size_t size, long timeout_ms = 10000);

// An open tunnel, for checks made while the connection lasts.
class Tunnel {
 public:
  Tunnel(const std::string& proxy, int port, long timeout_ms = 10000);
  ~Tunnel();
  bool ok() const { return curl_ != nullptr; }

 private:
  void* curl_ = nullptr;
};

}  // namespace orvane::test
