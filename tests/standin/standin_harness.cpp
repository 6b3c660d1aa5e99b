#include "standin_harness.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QtNetwork/qtnetworkglobal.h>
#if QT_CONFIG(ssl)
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#endif
#include <QTcpSocket>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include <curl/curl.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// (after windows.h)
#include <tlhelp32.h>
#endif

#include <QtNetwork/qtnetworkglobal.h>
#if QT_CONFIG(ssl)
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#endif

namespace orvane::test {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QStringList qargs(const std::vector<std::string>& args) {
  QStringList out;
  for (const auto& a : args) out << qs(a);
  return out;
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// Hands accepted descriptors over instead of making sockets, so each can live in its own thread.
class DescriptorServer : public QTcpServer {
 public:
  // Empties the list as it returns it, so a descriptor is handed out once and whoever takes it
  // must give it to a socket that will close it.
  std::vector<qintptr> take() { return std::exchange(pending_, {}); }

 protected:
  // Runs inside waitForNewConnection on the accepting thread. The base version would create the
  // QTcpSocket there, and a socket must be used in the thread it belongs to.
  void incomingConnection(qintptr fd) override { pending_.push_back(fd); }

 private:
  std::vector<qintptr> pending_;
};

}  // namespace

std::filesystem::path standin_exe() {
#ifdef _WIN32
  return bin_dir() / "standin-core.exe";
#else
  return bin_dir() / "standin-core";
#endif
}

void install_standin_core(const std::filesystem::path& core_dir) {
  const auto overwrite = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::create_directories(core_dir);
  std::filesystem::copy_file(standin_exe(), core_dir / core_exe_name(), overwrite);
#ifdef _WIN32
  // Windows looks for DLLs beside the executable first, so the copy needs its runtime libraries in
  // the same directory.
  for (const char* dll :
       {"Qt6Core.dll", "Qt6Network.dll", "libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"})
    std::filesystem::copy_file(standin_exe().parent_path() / dll, core_dir / dll, overwrite);
#endif
}

#ifdef _WIN32
// Counts live sing-box.exe processes whose parent is this process, so cores started by something
// else on the machine are left out. Returns -1 when the process list can't be taken, which callers
// must not read as a count.
int own_cores_running() {
  int count = 0;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != GetCurrentProcessId() || _wcsicmp(entry.szExeFile, L"sing-box.exe") != 0) continue;
    // A process that has ended but whose handle is still open may still be listed.
    if (const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID)) {
      DWORD code = 0;
      if (GetExitCodeProcess(process, &code) && code == STILL_ACTIVE) ++count;
      CloseHandle(process);
    }
  }
  CloseHandle(snapshot);
  return count;
}
#endif

int temp_cores_running() {
#ifdef _WIN32
  return own_cores_running();
#else
  // Elsewhere than on Windows a core is recognised by its command line: it counts if an argument
  // holds a path starting with the temp directory plus /ov_sub_, for instance
  // /tmp/ov_sub_1/run.json. The parent process plays no part here.
  const std::string mine = QString(QDir::tempPath() + QStringLiteral("/ov_sub_")).toStdString();
  int count = 0;
  std::error_code ec;
  // Entries of /proc that are not processes, or that vanish during the walk, give an empty text
  // and so don't count. With the error code, an unreadable /proc yields 0 instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(mine) != std::string::npos) ++count;
  }
  return count;
#endif
}

std::filesystem::path standin_fixture(const std::string& name) {
  return source_dir() / "tests" / "standin" / "fixtures" / name;
}

int free_port() {
  // Each port once per process: two picks in a row could otherwise return the same port, and a
  // core given it twice would have one listener answer for both.
  static std::mutex mutex;
  static std::set<int> given;
  for (;;) {
    // Port 0 lets the system choose. The listener closes when s goes out of scope, so the returned
    // port is free to bind but not reserved; another process can still take it first.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const int port = s.serverPort();
    const std::lock_guard<std::mutex> lock(mutex);
    if (given.insert(port).second) return port;
  }
}

ProcessResult run_standin(const std::vector<std::string>& args, const QProcessEnvironment& env, int timeout_ms) {
  QProcess p;
  if (!env.isEmpty()) p.setProcessEnvironment(env);
  p.start(qs(path_utf8(standin_exe())), qargs(args));
  ProcessResult r;
  if (!p.waitForFinished(timeout_ms)) {
    p.kill();
    p.waitForFinished(5000);
    r.code = -2;
  } else {
    r.code = p.exitCode();
    r.crashed = p.exitStatus() == QProcess::CrashExit;
  }
  r.out = p.readAllStandardOutput().toStdString();
  r.err = p.readAllStandardError().toStdString();
  return r;
}

// Waits for the start but reports no failure here: a program that can't be launched shows as
// running() false and wait_finished() true.
Child::Child(const std::string& program, const std::vector<std::string>& args, const QProcessEnvironment& env)
    : process_(std::make_unique<QProcess>()) {
  if (!env.isEmpty()) process_->setProcessEnvironment(env);
  process_->start(qs(program), qargs(args));
  process_->waitForStarted(5000);
}

Child::~Child() {
  if (process_->state() != QProcess::NotRunning) {
    process_->kill();
    process_->waitForFinished(5000);
  }
}

// QProcess notices an exit only in an event loop or a wait call. The zero-length wait picks it up,
// so a test without an event loop doesn't see a stale Running state.
bool Child::running() { return process_->state() == QProcess::Running && !process_->waitForFinished(0); }

bool Child::wait_finished(int timeout_ms) {
  // The state is checked first because waitForFinished returns false for a process that has
  // already ended.
  return process_->state() == QProcess::NotRunning || process_->waitForFinished(timeout_ms);
}

int Child::exit_code() const { return process_->exitCode(); }
bool Child::crashed() const { return process_->exitStatus() == QProcess::CrashExit; }

// Returns everything printed since the start, not just the new part. It keeps reading until 100 ms
// pass without output or the process ends, so a process that prints more often than that holds the
// caller until it exits.
std::string Child::out() {
  while (process_->state() == QProcess::Running && process_->waitForReadyRead(100)) {
    out_ += process_->readAllStandardOutput().toStdString();
  }
  out_ += process_->readAllStandardOutput().toStdString();
  return out_;
}

std::string Child::err() {
  // waitForReadyRead follows standard output, the current read channel, so what arrives there is
  // kept in out_ for a later out(). Standard error is gathered while waiting and read in one go
  // afterwards.
  while (process_->state() == QProcess::Running && process_->waitForReadyRead(100)) {
    out_ += process_->readAllStandardOutput().toStdString();
  }
  err_ += process_->readAllStandardError().toStdString();
  return err_;
}

// Each try uses a fresh socket, with up to 200 ms to connect and a 30 ms pause, so the call can
// overrun timeout_ms by about 230 ms. A timeout of 0 returns false without trying.
bool wait_port_open(int port, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    if (s.waitForConnected(200)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return false;
}

// StandinCore reads the ports back from the first inbound's listen_port and from
// external_controller, so both must stay in these places and the controller must end in a colon
// and the port.
ojson base_config(int mixed_port, int api_port, const std::string& secret, const ojson& outbounds,
                  const std::string& final_tag) {
  ojson cfg;
  cfg["log"] = {{"level", "info"}, {"timestamp", true}};
  cfg["dns"] = {
      {"servers",
       ojson::array({ojson{{"tag", "local"}, {"type", "udp"}, {"server", "223.5.5.5"}, {"server_port", 53}}})},
      {"final", "local"},
      {"strategy", "ipv4_only"}};
  cfg["inbounds"] = ojson::array(
      {ojson{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed_port}}});
  cfg["outbounds"] = outbounds;
  cfg["route"] = {{"rules", ojson::array()},
                  {"final", final_tag},
                  {"auto_detect_interface", true},
                  {"default_domain_resolver", "local"}};
  cfg["experimental"] = {
      {"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api_port)}, {"secret", secret}}}};
  return cfg;
}

// The config must contain the clash_api controller and a first inbound, since they are read
// without a check. The file is written before the child starts, because the core is given its path
// on the command line.
StandinCore::StandinCore(const ojson& config, const std::map<std::string, std::string>& env) {
  path_ = path_utf8(dir_.path() / "run-config.json");
  write_text(dir_.path() / "run-config.json", config.dump(2));
  const std::string api = config["experimental"]["clash_api"]["external_controller"].get<std::string>();
  api_port_ = std::stoi(api.substr(api.rfind(':') + 1));
  mixed_port_ = config["inbounds"][0]["listen_port"].get<int>();
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  // Entries in env are added to the inherited environment and replace variables of the same name.
  for (const auto& [k, v] : env) e.insert(qs(k), qs(v));
  child_ = std::make_unique<Child>(path_utf8(standin_exe()), std::vector<std::string>{"run", "-c", path_}, e);
}

bool StandinCore::ready(int timeout_ms) {
  // The timeout applies to each port separately, so the wait can last about twice timeout_ms.
  if (!wait_port_open(mixed_port_, timeout_ms) || !wait_port_open(api_port_, timeout_ms)) return false;
  // Another process may hold one of the ports (picked free a moment before the core started): the
  // port answers, yet our core could not listen on it and ends. Ready is ours still running.
  if (child_->running()) return true;
  std::fprintf(stderr, "the stand-in core ended while starting: %s\n", child_->err().c_str());
  return false;
}

// ---- servers ------------------------------------------------------------------------------------

EchoServer::EchoServer() {
  // The thread writes this local through a reference, so the constructor must not return before it
  // is set; -1 means not listening yet.
  std::atomic<int> port{-1};
  thread_ = std::thread([this, &port] {
    DescriptorServer server;
    server.listen(QHostAddress::LocalHost, 0);
    port = server.serverPort();
    std::vector<std::thread> workers;
    while (!stop_) {
      // The short wait lets the loop look at stop_ about every 50 ms while no client connects.
      server.waitForNewConnection(50);
      for (const qintptr fd : server.take())
        workers.emplace_back([this, fd] {
          QTcpSocket c;
          c.setSocketDescriptor(fd);
          while (!stop_ && c.state() == QAbstractSocket::ConnectedState) {
            if (c.bytesToWrite() > 0) c.waitForBytesWritten(20);
            // waitForReadyRead reports only newly arrived data. Bytes read in during
            // waitForBytesWritten above are already buffered, and without the bytesAvailable test
            // they would not be echoed until more came.
            if (c.waitForReadyRead(20) || c.bytesAvailable() > 0) c.write(c.readAll());
          }
        });
    }
    // The workers use this object's stop_, so they are joined before the accept thread ends, and
    // the destructor joins that thread before the members go.
    for (auto& w : workers) w.join();
  });
  while (port < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  port_ = port;
}

EchoServer::~EchoServer() {
  stop_ = true;
  thread_.join();
}

#if QT_CONFIG(ssl)  // (a Qt without a TLS backend, as the Windows build's, has no HTTPS server here)
// Answers any request with an empty 204 over TLS, using the fixture certificate and an EC key. The
// workers don't look at stop_, so the destructor waits for open connections to finish or run into
// their own timeouts.
HttpsServer::HttpsServer() {
  QSslSocket::supportsSsl();  // loads the TLS backend once, before the worker threads use it
  std::atomic<int> port{-1};
  thread_ = std::thread([this, &port] {
    QFile cert_file(qs(path_utf8(standin_fixture("test-server.pem"))));
    QFile key_file(qs(path_utf8(standin_fixture("test-server.key"))));
    cert_file.open(QIODevice::ReadOnly);
    key_file.open(QIODevice::ReadOnly);
    const QSslCertificate cert(cert_file.readAll());
    const QSslKey key(key_file.readAll(), QSsl::Ec);
    DescriptorServer server;
    server.listen(QHostAddress::LocalHost, 0);
    port = server.serverPort();
    std::vector<std::thread> workers;
    while (!stop_) {
      server.waitForNewConnection(50);
      for (const qintptr fd : server.take()) {
        // Certificate and key are captured by value, so each worker has its own objects and
        // doesn't depend on the accept thread's.
        workers.emplace_back([this, fd, cert, key] {
          QSslSocket s;
          s.setSocketDescriptor(fd);
          s.setLocalCertificate(cert);
          s.setPrivateKey(key);
          s.startServerEncryption();
          // A client that rejects the certificate ends here, so served_ leaves out failed
          // handshakes.
          if (!s.waitForEncrypted(5000)) return;
          QByteArray head;
          // The request may already have come with the end of the handshake.
          for (head = s.readAll(); !head.contains("\r\n\r\n") && s.waitForReadyRead(5000);) head += s.readAll();
          ++served_;  // before answering, so that the client never sees the answer first
          s.write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
          s.waitForBytesWritten(1000);
          s.disconnectFromHost();
          // Qt does not allow waitForDisconnected on a socket that is already unconnected, which
          // is the case when the close completed at once.
          if (s.state() != QAbstractSocket::UnconnectedState) s.waitForDisconnected(1000);
        });
      }
    }
    for (auto& w : workers) w.join();
  });
  while (port < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  port_ = port;
}

HttpsServer::~HttpsServer() {
  stop_ = true;
  thread_.join();
}
#endif

#ifdef _WIN32
// Windows has neither microsocks nor tinyproxy: a stand-in core with one mixed inbound (SOCKS5 and
// HTTP CONNECT on one port) and a direct outbound serves as the nodes' server. It accepts any user
// and password, so the tests see the same traffic but no refused credentials.
namespace {
std::unique_ptr<StandinCore> node_server(int port) {
  auto core = std::make_unique<StandinCore>(
      base_config(port, free_port(), "", ojson::array({ojson{{"type", "direct"}, {"tag", "direct"}}}), "direct"));
  core->ready();
  return core;
}
}  // namespace

// server_ is built from port_, so port_ must be declared before it in the class: members are
// initialised in declaration order.
SocksServer::SocksServer(const std::string&, const std::string&) : port_(free_port()), server_(node_server(port_)) {}

HttpProxyServer::HttpProxyServer(const std::string&, const std::string&)
    : port_(free_port()), server_(node_server(port_)) {}
#else
SocksServer::SocksServer(const std::string& user, const std::string& password) : port_(free_port()) {
  child_ = std::make_unique<Child>(
      "microsocks",
      std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", password});
  wait_port_open(port_, 5000);
}

HttpProxyServer::HttpProxyServer(const std::string& user, const std::string& password) : port_(free_port()) {
  const auto conf = dir_.path() / "tinyproxy.conf";
  write_text(conf, "User nobody\nGroup nogroup\nPort " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Critical\n"
                       "BasicAuth " +
                       user + " " + password + "\n");
  // With -d tinyproxy stays in the foreground, so Child holds the real server process and can kill
  // it; a daemon would detach and outlive the test.
  child_ = std::make_unique<Child>("tinyproxy", std::vector<std::string>{"-d", "-c", path_utf8(conf)});
  wait_port_open(port_, 5000);
}
#endif

// ---- clients ------------------------------------------------------------------------------------

namespace {

// libcurl treats a return value other than the bytes it passed as a write error and aborts the
// transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl passes one complete header line per call, not NUL-terminated. Header names are
// case-insensitive, so the line is lowered before its prefix is compared.
size_t collect_header(char* data, size_t size, size_t n, void* out) {
  auto* r = static_cast<HttpResult*>(out);
  std::string line(data, size * n);
  std::string lower = line;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("content-length:", 0) == 0) r->has_content_length = true;
  return size * n;
}

}  // namespace

// Makes one blocking request. If the transfer fails, status and content_type keep their defaults,
// though body may hold a part that had already arrived; an HTTP error status counts as a completed
// transfer.
HttpResult http_request(const std::string& method, const std::string& url, const std::string& authorization,
                        const std::string& body, const std::string& proxy, long timeout_ms) {
  HttpResult r;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!authorization.empty()) headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
  if (!body.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // libcurl doesn't copy this text, so body must outlive the transfer. A PUT without a body still
  // gets an empty one, so that its length is sent as 0. The method name comes from
  // CURLOPT_CUSTOMREQUEST; otherwise this option would make it a POST.
  if (!body.empty() || method == "PUT") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Set even when empty: an empty string makes libcurl ignore proxy environment variables, so the
  // request goes direct.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    char* type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    // The string belongs to the curl handle and must be copied before the cleanup below.
    if (type) r.content_type = type;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

namespace {

// Connects through the proxy to a local port and stops there, sending no HTTP request to the
// target. The caller owns the returned handle and must clean it up; null means the connection
// failed.
CURL* open_tunnel(const std::string& proxy, int port, long timeout_ms) {
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  // For a plain http URL an HTTP proxy would normally be sent the request itself; this forces
  // CONNECT, which gives a raw byte stream.
  curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(c) != CURLE_OK) {
    curl_easy_cleanup(c);
    return nullptr;
  }
  return c;
}

}  // namespace

// Returns how many leading bytes came back unchanged, so success is a result equal to size and a
// failed connection gives 0. The timeout covers opening and echoing separately.
std::size_t echo_through(const std::string& proxy, int port, std::size_t size, long timeout_ms) {
  CURL* c = open_tunnel(proxy, port, timeout_ms);
  if (!c) return 0;
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
  std::size_t sent = 0;
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[16384];
  while (got.size() < size && std::chrono::steady_clock::now() < until) {
    // Sending and receiving take turns. Sending all of a large block first could fill the buffers
    // in both directions and stall the echo. With size 10000 the first send offers 8192 bytes and,
    // if all are taken, the next offers 1808.
    if (sent < size) {
      size_t n = 0;
      const CURLcode rc = curl_easy_send(c, data.data() + sent, std::min<std::size_t>(size - sent, 8192), &n);
      if (rc == CURLE_OK)
        sent += n;
      else if (rc != CURLE_AGAIN)
        break;
    }
    size_t n = 0;
    const CURLcode rc = curl_easy_recv(c, buf, sizeof buf, &n);
    if (rc == CURLE_OK && n == 0) break;  // closed
    if (rc == CURLE_OK)
      got.append(buf, n);
    else if (rc != CURLE_AGAIN)
      break;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  curl_easy_cleanup(c);
  std::size_t same = 0;
  while (same < got.size() && same < size && got[same] == data[same]) ++same;
  return same;
}

// Keeps the connection open for the object's lifetime, without sending anything. curl_ is null if
// it could not be opened, hence the check in the destructor.
Tunnel::Tunnel(const std::string& proxy, int port, long timeout_ms) : curl_(open_tunnel(proxy, port, timeout_ms)) {}

Tunnel::~Tunnel() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

}  // namespace orvane::test
