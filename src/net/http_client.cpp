/*
 * Sends HTTP requests through libcurl and either returns the reply in memory or streams its body
 * to a writer while hashing it with SHA-256. Both paths create an easy handle, let
 * apply_request_options set what they have in common, install callbacks and block in
 * curl_easy_perform. The callbacks run inside that call and can stop it only with a generic
 * libcurl code, so they leave the reason as a flag in a Transfer or FileTransfer on the caller's
 * stack. Afterwards the flags are checked before the remaining codes, and the first match decides
 * the message and the FailureKind.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <sodium.h>

#include "platform/download_proxy.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>

namespace orvane::net {

namespace {

// The state of one running transfer, reached by the callbacks through a raw pointer, so it must
// stay in place until curl_easy_perform returns. `cancel` is borrowed from the request and may be
// set by another thread meanwhile.
struct Transfer {
  Response response;
  std::size_t max_body = 0;
  // Set when a body callback stops the transfer itself; libcurl then reports only a write error,
  // which would otherwise look like a real one.
  bool too_large = false;
  const std::atomic<bool>* cancel = nullptr;
  CURL* curl = nullptr;
  long stall_ms = 0;
  std::chrono::steady_clock::time_point last_data{};  // the last byte received (set once the request is out)
  bool stalled = false;
};

std::mutex g_ca_mutex;
std::string g_ca_file;  // guarded by g_ca_mutex

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK. Cancelling and
// stalling share that code, which is why a stall also sets `stalled`.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->load()) return 1;
  if (t->stall_ms > 0) {
    curl_off_t sent_at = 0;  // connecting (and its own time-out) comes first
    curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
    if (sent_at == 0) return 0;
    const auto now = std::chrono::steady_clock::now();
    // The first call after the request went out starts the clock if no byte has done so yet. With
    // stall_ms = 3000 and a start at 10.0 s, a silent server is given up at the first call later
    // than 13.0 s; each received block moves the start forward.
    if (t->last_data == std::chrono::steady_clock::time_point{}) t->last_data = now;
    if (now - t->last_data > std::chrono::milliseconds(t->stall_ms)) {
      t->stalled = true;
      return 1;
    }
  }
  return 0;
}

// Codes that by themselves mean the connection was not established. A connect time-out is missing
// because it shares CURLE_OPERATION_TIMEDOUT with a slow reply; callers tell these apart by the
// pretransfer time.
bool no_connection(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_data = std::chrono::steady_clock::now();
  // The body stays at or below max_body, so the subtraction below can't wrap. With max_body = 10,
  // 8 bytes held and 5 arriving, 2 are appended and the transfer stops with exactly 10, which is
  // what truncate_body hands out.
  if (t->response.body.size() + n > t->max_body) {
    t->response.body.append(data, t->max_body - t->response.body.size());
    t->too_large = true;
    return 0;  // stops the transfer
  }
  t->response.body.append(data, n);
  return n;
}

// Called once per header line, status lines and the closing blank line included. It has to return
// n even for lines it ignores, since a different count makes libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_data = std::chrono::steady_clock::now();
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();  // a new response (after a redirect or a 100 Continue)
    t->response.raw_headers.clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return n;
  std::string name = line.substr(0, colon);
  // Lowers ASCII letters only, independent of the locale, so that Response::header can compare
  // names exactly.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  std::string value = line.substr(colon + 1);
  const auto b = value.find_first_not_of(" \t");
  value = b == std::string::npos ? std::string() : value.substr(b);
  // The raw pair is stored first because the next line moves `value` away. "Content-Type:
  // text/html" gives "Content-Type" here and "content-type" below, both with the value
  // "text/html".
  t->response.raw_headers.emplace_back(line.substr(0, colon), value);
  t->response.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void global_init() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until it has finished, so none goes on
  // with a half-initialised libcurl.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Compares exactly, so the name must be passed in lower case. The first of several equal headers
// wins, and a missing header looks the same as one with an empty value.
std::string Response::header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return {};
}

std::string url_encode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The worst case is three characters for each byte, so the string doesn't grow again in the
  // loop.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High digit, then low digit: a space (0x20) becomes "%20" and the byte 0xE4 becomes "%E4".
      // `c` must be unsigned, or bytes from 0x80 up would give a negative index.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Affects requests set up after this call; handles already configured hold libcurl's own copy of
// the path.
void _set_ca_file_for_tests(const std::string& pem_file) {
  std::lock_guard lock(g_ca_mutex);
  g_ca_file = pem_file;
}

namespace {

// libcurl's words for a transfer below CURLOPT_LOW_SPEED_LIMIT (its code is the time-out's).
bool slow_text(const char* error) { return std::string_view(error).find("too slow") != std::string_view::npos; }

// The text of a transfer that fell below the request's minimum speed.
std::string too_slow(const Request& request) {
  return "传输过慢（" + std::to_string(request.min_speed_window_s) + " 秒内平均每秒不足 " +
         std::to_string(request.min_speed) + " 字节）";
}

// What every request sets alike: address, time-outs, proxy, trusted roots, progress watch (cancel
// and stall), redirects, protocols and User-Agent. `error` receives libcurl's own text.
void apply_request_options(CURL* c, const Request& request, Transfer& transfer, char* error) {
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // required for time-outs in threaded programs
  // 0 means no limit for the whole transfer, which leaves the stall and minimum-speed checks to
  // end a dead one.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  if (request.connect_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  // An empty proxy turns off the environment's proxy variables for this request; the system's
  // settings are read by the platform layer (libcurl knows only the variables).
  DownloadProxy proxy{request.proxy, {}};
  // A proxy named in the request wins; the system's settings are asked only when it is empty and
  // system_proxy is set. The scheme of the first URL picks the entry, compared without regard to
  // case.
  if (proxy.proxy.empty() && request.system_proxy) {
    const bool https = request.url.size() >= 8 && curl_strnequal(request.url.c_str(), "https://", 8);
    proxy = system_download_proxy(https ? "https" : "http");
  }
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy.c_str());
  if (proxy.proxy.empty())
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  else if (!proxy.no_proxy.empty())
    curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  {
    // Held while libcurl copies the path, so a concurrent change can't pull the string away. An
    // https proxy has its own certificate check and therefore needs the same file.
    std::lock_guard lock(g_ca_mutex);
    if (!g_ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, g_ca_file.c_str());
    if (!g_ca_file.empty()) curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, g_ca_file.c_str());
  }
  if (request.cancel || request.stall_timeout_ms > 0) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    // libcurl leaves the progress callback uncalled by default; without this line neither
    // cancelling nor the stall limit would work.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.min_speed > 0 && request.min_speed_window_s > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.min_speed);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.min_speed_window_s);
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  // Both lists are needed: the first limits the request's own address, the second the targets of
  // redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
}

}  // namespace

// Blocks until the transfer ends. The order of the checks after curl_easy_perform matters, since a
// stop by a callback also leaves a failing code in `rc`.
Result<Response> perform(const Request& request, FailureKind* kind) {
  FailureKind unused = FailureKind::none;
  // Lets the code below set the kind without testing for a null `kind` each time.
  FailureKind& failure = kind ? *kind : unused;
  failure = FailureKind::none;
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    failure = FailureKind::no_connection;
    return fail("无法创建 HTTP 请求");
  }
  CURL* c = curl.get();
  Transfer transfer;
  transfer.max_body = request.max_body;
  transfer.cancel = request.cancel;
  transfer.curl = c;
  transfer.stall_ms = request.stall_timeout_ms;
  char error[CURL_ERROR_SIZE] = {};
  apply_request_options(c, request, transfer, error);
  // Lets libcurl refuse a reply by its announced length before reading the body. It is left out
  // when truncating, because the refusal would come before the bytes to be kept; on_body enforces
  // the limit then.
  if (!request.truncate_body) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
  // libcurl keeps only a pointer to the list, so it must outlive curl_easy_perform; this owner
  // frees it on every return.
  std::unique_ptr<curl_slist, ListDeleter> headers(list);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "PUT" || request.method == "POST") {
    // The body isn't copied either: `request` must stay unchanged until the transfer is over. The
    // explicit size below lets it contain zero bytes, and an empty PUT or POST still announces a
    // length of 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  // Comes before every failure check: here the write error in `rc` is the intended stop, and the
  // cut body counts as success.
  if (transfer.too_large && request.truncate_body) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
  }
  // The flag covers bodies that outgrow the limit while arriving, the code those whose announced
  // length is already too big. A max_body of 64 << 20 is shown as 64 MB.
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    failure = FailureKind::too_large;
    return fail("回复过大（超过 " + std::to_string(request.max_body >> 20) + " MB）");
  }
  // Tested before the stall, so a cancelled request is reported as cancelled even if it had also
  // stalled.
  if (rc == CURLE_ABORTED_BY_CALLBACK && request.cancel && request.cancel->load()) {
    failure = FailureKind::cancelled;
    return fail("已取消");
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && transfer.stalled) {
    failure = FailureKind::transfer;
    // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 1 ms gives 1 rather
    // than 0.
    return fail("等待数据超时（" + std::to_string((request.stall_timeout_ms + 999) / 1000) + " 秒内没有收到数据）");
  }
  if (rc != CURLE_OK) {
    curl_off_t sent_at = 0;  // 0 until the request went out (after every connect and TLS step)
    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
    // The minimum speed and the whole-transfer limit end with the same code, so libcurl's message
    // has to tell them apart.
    if (rc == CURLE_OPERATION_TIMEDOUT && request.min_speed > 0 && slow_text(error)) {
      failure = FailureKind::transfer;
      return fail(too_slow(request));
    }
    // `||` binds tighter than `?:`. A time-out with sent_at == 0 thus counts as no_connection, and
    // one after sending as transfer.
    failure = no_connection(rc) || sent_at == 0 ? FailureKind::no_connection : FailureKind::transfer;
    return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  transfer.response.content_type = transfer.response.header("content-type");
  return std::move(transfer.response);
}

namespace {

// The body of a streamed download: written to the file and hashed as it arrives.
struct FileTransfer {
  Transfer base;  // headers, cancel, stall (shared with `perform`)
  // Borrowed from download_to's parameter, as is `progress`; both are used only while that call
  // runs.
  const WriteFn* write = nullptr;
  crypto_hash_sha256_state hash{};
  std::uint64_t done = 0;
  std::int64_t total = -1;
  bool started = false;
  bool bad_status = false;
  bool write_failed = false;
  const ProgressFn* progress = nullptr;
};

// Takes the body block by block: check the status, check the size, write, hash, report. Returning
// 0 at any step ends the transfer, with the flag set there naming the cause.
std::size_t on_file_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<FileTransfer*>(user);
  const std::size_t n = size * count;
  t->base.last_data = std::chrono::steady_clock::now();
  // The headers are complete when the first block arrives, so status and length can be read here.
  // A 404 is refused before `write` sees a single byte of its error page.
  if (!t->started) {
    t->started = true;
    long status = 0;
    curl_easy_getinfo(t->base.curl, CURLINFO_RESPONSE_CODE, &status);
    t->base.response.status = status;
    if (status < 200 || status > 299) {
      t->bad_status = true;
      return 0;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t->base.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t->total = length >= 0 ? static_cast<std::int64_t>(length) : -1;
  }
  // Unlike on_body, a block that would cross the limit is dropped whole: with max_body = 10, 8
  // done and 5 arriving, 8 bytes remain written.
  if (t->done + n > t->base.max_body) {
    t->base.too_large = true;
    return 0;
  }
  if (!(*t->write)(data, n)) {
    t->write_failed = true;
    return 0;
  }
  // Hashed and counted only after `write` accepted the block, so the digest and `done` describe
  // the same bytes.
  crypto_hash_sha256_update(&t->hash, reinterpret_cast<const unsigned char*>(data), n);
  t->done += n;
  if (t->progress && *t->progress) (*t->progress)(DownloadProgress{t->done, t->total});
  return n;
}

}  // namespace

Result<Download> download_to_file(const Request& request, const std::filesystem::path& file, const ProgressFn& progress,
                                  FailureKind* kind, std::size_t block_size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) {
    if (kind) *kind = FailureKind::no_connection;
    return fail("无法写入安装包文件");
  }
  const WriteFn write = [&out](const char* data, std::size_t n) {
    out.write(data, static_cast<std::streamsize>(n));
    return static_cast<bool>(out);
  };
  auto got = download_to(request, write, progress, kind, block_size);
  // Buffered bytes may reach the disk only now, so a full disk can show up first at this close.
  // The stream is therefore tested afterwards, and only if the download succeeded, to keep an
  // earlier failure's kind.
  out.close();
  if (got && out.fail()) {
    if (kind) *kind = FailureKind::transfer;
    return fail("无法写入安装包文件");
  }
  return got;
}

// Sends a GET whatever request.method says and does not send request.body.
Result<Download> download_to(const Request& request, const WriteFn& write, const ProgressFn& progress,
                             FailureKind* kind, std::size_t block_size) {
  FailureKind unused = FailureKind::none;
  FailureKind& failure = kind ? *kind : unused;
  failure = FailureKind::none;
  global_init();
  // A repeated call returns 1, which is fine; only a negative value means failure.
  if (sodium_init() < 0) return fail("无法初始化校验库");
  FileTransfer t;
  t.write = &write;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    failure = FailureKind::no_connection;
    return fail("无法创建 HTTP 请求");
  }
  CURL* c = curl.get();
  crypto_hash_sha256_init(&t.hash);
  t.progress = &progress;
  t.base.max_body = request.max_body;
  t.base.cancel = request.cancel;
  t.base.curl = c;
  t.base.stall_ms = request.stall_timeout_ms;
  char error[CURL_ERROR_SIZE] = {};
  apply_request_options(c, request, t.base, error);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  // Keeps the buffer between 1 KiB and 512 KiB: 100 becomes 1024, 1 MiB becomes 524288, and the
  // default of 256 KiB passes unchanged.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<std::size_t>(block_size, 1024, 512 * 1024)));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_file_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  // on_header casts its pointer to Transfer, so it gets the inner `base`, while on_file_body gets
  // the whole FileTransfer.
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t.base);
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
  std::unique_ptr<curl_slist, ListDeleter> headers(list);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK && !t.started) {  // an empty body: the status is known only now
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.base.response.status);
    t.bad_status = t.base.response.status < 200 || t.base.response.status > 299;
  }
  // The flags set by on_file_body come first, because `rc` is just a write error for them.
  if (t.bad_status) {
    failure = FailureKind::transfer;
    return fail("HTTP " + std::to_string(t.base.response.status));
  }
  if (t.write_failed) {
    failure = FailureKind::transfer;
    return fail("无法写入安装包文件");
  }
  if (t.base.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    failure = FailureKind::too_large;
    return fail("回复过大（超过 " + std::to_string(request.max_body >> 20) + " MB）");
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && request.cancel && request.cancel->load()) {
    failure = FailureKind::cancelled;
    return fail("已取消");
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.base.stalled) {
    failure = FailureKind::transfer;
    return fail("等待数据超时（" + std::to_string((request.stall_timeout_ms + 999) / 1000) + " 秒内没有收到数据）");
  }
  if (rc != CURLE_OK) {
    curl_off_t sent_at = 0;
    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
    if (rc == CURLE_OPERATION_TIMEDOUT && request.min_speed > 0 && slow_text(error)) {
      failure = FailureKind::transfer;
      return fail(too_slow(request));
    }
    failure = no_connection(rc) || sent_at == 0 ? FailureKind::no_connection : FailureKind::transfer;
    return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  }
  // Reached only after a complete transfer, so the digest covers the whole body. The text needs 2
  // * 32 digits plus the closing zero, 65 characters.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&t.hash, digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  Download result;
  result.status = t.base.response.status;
  result.bytes = t.done;
  result.sha256 = hex;
  result.headers = std::move(t.base.response.headers);
  return result;
}

}  // namespace orvane::net
