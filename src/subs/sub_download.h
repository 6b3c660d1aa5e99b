#pragma once
// Subscription download: one HTTP(S) GET of a subscription address, under the system's proxy
// settings or explicitly through a local proxy port, returning the body as text and the response
// headers.
//
// Threading: any thread; no state. Blocks for the whole download (worker threads only).
#include <atomic>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// The User-Agent sent when a subscription has none of its own.
inline constexpr const char* DEFAULT_UA = "clash-verge/v2.0.3 sing-box/1.14.1";

// A subscription body larger than this fails the download: a provider, or anyone on the path, could
// otherwise send an endless body. Real lists stay far below it.
inline constexpr std::size_t MAX_SUBSCRIPTION_BODY = std::size_t{32} << 20;
// Redirects followed before the download gives up (a redirect loop ends there).
inline constexpr long MAX_SUBSCRIPTION_REDIRECTS = 10;
inline constexpr int DEFAULT_FETCH_TIMEOUT_S = 15;
// The whole download, redirects included, ends after this many seconds: a server that sends a byte
// now and then never trips the wait for data, and must not hold the worker for ever.
inline constexpr int DEFAULT_FETCH_DEADLINE_S = 120;

// A failed download; what() is the Chinese message the user sees. Addresses in it are redacted
// (scheme, host, port and path only).
class SubError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Response headers: names as the server wrote them; a name sent twice keeps its last value, in
// the place of its first.
using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

struct FetchResult {
  std::string text;
  ResponseHeaders headers;
};

struct FetchOptions {
  std::string ua;                                // empty: DEFAULT_UA
  std::optional<int> proxy_port;                 // through the HTTP proxy 127.0.0.1:port; none: the system's settings
  double timeout_s = DEFAULT_FETCH_TIMEOUT_S;    // connecting, and each wait for data
  double deadline_s = DEFAULT_FETCH_DEADLINE_S;  // the whole download
  std::size_t max_body = MAX_SUBSCRIPTION_BODY;
  const std::atomic<bool>* cancel = nullptr;  // true ends the download at once ("下载已取消")
};

// Downloads the subscription at `url`, following up to MAX_SUBSCRIPTION_REDIRECTS redirects; a
// redirect from https to plain http is refused (the nodes' passwords would travel in clear text and
// could be swapped on the way). Throws SubError with the user's message on any failure.
FetchResult fetch_subscription(const std::string& url, const FetchOptions& options = {});
inline FetchResult fetch_subscription(const std::string& url, const std::string& ua,
                                      std::optional<int> proxy_port = std::nullopt,
                                      double timeout_s = DEFAULT_FETCH_TIMEOUT_S) {
  FetchOptions o;
  o.ua = ua;
  o.proxy_port = proxy_port;
  o.timeout_s = timeout_s;
  return fetch_subscription(url, o);
}

namespace subs::detail {

// Body bytes to text: UTF-8 without a leading byte-order mark; bytes that are not valid UTF-8 are
// read as Latin-1 (every byte one character).
std::string _decode_body(std::string bytes);

// Last value wins, names as written; a repeated name (in any letter case) keeps its first place.
ResponseHeaders _merge_headers(const std::vector<std::pair<std::string, std::string>>& raw);

}  // namespace subs::detail

}  // namespace orvane
