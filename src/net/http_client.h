#pragma once
// The program's one HTTP(S) client, on libcurl: the controller client, the subscription download,
// the update check and the network check all send their requests through `perform`.
//
// Threading: `perform` is safe from any number of threads at once (each call has its own easy
// handle). `global_init` runs once in main before any thread sends a request.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace orvane::net {

// curl_global_init, once per process (later calls do nothing). Tests and tools call it too.
void global_init();

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty (or when the method is PUT/POST)
  long timeout_ms = 5000;            // the whole transfer
  long connect_timeout_ms = 0;       // 0: the whole time-out
  // "": straight to the server, whatever the environment says (no_proxy, http_proxy, …);
  // otherwise the proxy to use ("http://127.0.0.1:2080", "socks5h://…").
  std::string proxy;
  // With `proxy` empty: go through the system's proxy settings (system_download_proxy) instead of
  // straight to the server.
  bool system_proxy = false;
  bool follow_redirects = false;
  long max_redirects = 10;
  std::string user_agent;
  std::size_t max_body = 64u << 20;  // a larger reply fails the request
  bool truncate_body = false;        // … unless this is set: then the first max_body bytes are kept
  // > 0: once the request is sent, the transfer fails when no byte arrives for this long (checked
  // about once a second): the "time-out on each wait for data", beside a whole-transfer limit of 0.
  long stall_timeout_ms = 0;
  // > 0 both: the transfer fails when fewer than `min_speed` bytes a second arrive on average over
  // `min_speed_window_s` seconds (a server that trickles a byte now and then never stalls).
  long min_speed = 0;
  long min_speed_window_s = 0;
  // Checked while the request runs (at least once a second, also while connecting): true ends it.
  const std::atomic<bool>* cancel = nullptr;
  // Only https, for the request and every redirect (an http address or redirect fails the request).
  bool https_only = false;
};

// Why a request failed, for callers that word the failures themselves.
enum class FailureKind {
  none,
  no_connection,  // no request was sent: name resolution, refused, unreachable, proxy, TLS, connect time-out
  transfer,       // the request was sent, then the transfer failed (read time-out, reset, redirect loop, …)
  too_large,      // the reply went over max_body
  cancelled,      // `cancel` was set
};

struct Response {
  long status = 0;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;      // names lower-cased, last response only
  std::vector<std::pair<std::string, std::string>> raw_headers;  // the same, names as the server wrote them
  std::string header(const std::string& lower_name) const;
};

// Sends the request. Fails on a transport error (refused, time-out, TLS, …) with libcurl's text;
// any HTTP status is a response. `kind`, when given, receives the kind of failure (none on success).
Result<Response> perform(const Request& request, FailureKind* kind = nullptr);

// A download streamed to a file: the body is written and hashed as it arrives, so memory use does
// not grow with its size. The request's proxy, redirect, time-out, size (`max_body`, `truncate_body`
// is ignored) and cancel rules hold as for `perform`.
struct DownloadProgress {
  std::uint64_t done = 0;   // body bytes written so far
  std::int64_t total = -1;  // the response's Content-Length; -1 when the server sent none
};
struct Download {
  long status = 0;
  std::uint64_t bytes = 0;
  std::string sha256;                                        // of the body, lowercase hexadecimal
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, last response only
};
// Called on the calling thread after each block written (blocks of at most `block_size` bytes).
using ProgressFn = std::function<void(const DownloadProgress&)>;

// GETs `request.url` into `file` (created or truncated). A status outside 200–299 fails without
// writing the body ("HTTP 404"), as does a file that cannot be created or written. On any failure
// the file is left empty or partial; the caller decides whether to delete it.
Result<Download> download_to_file(const Request& request, const std::filesystem::path& file,
                                  const ProgressFn& progress = {}, FailureKind* kind = nullptr,
                                  std::size_t block_size = 256 * 1024);

// As download_to_file, with the body handed to `write` block by block instead of a file the
// function opens itself (the caller opens it as it must, e.g. without following links). `write`
// returning false fails the download as a write error.
using WriteFn = std::function<bool(const char* data, std::size_t n)>;
Result<Download> download_to(const Request& request, const WriteFn& write, const ProgressFn& progress = {},
                             FailureKind* kind = nullptr, std::size_t block_size = 256 * 1024);

// Tests and benchmarks only: trust the certificates in this PEM file instead of the system's roots
// (the local test servers' own CA). Empty: the system's roots again.
void _set_ca_file_for_tests(const std::string& pem_file);

// Percent-encodes every byte except A–Z a–z 0–9 - . _ ~ (one URL component or path segment).
std::string url_encode(const std::string& text);

}  // namespace orvane::net
