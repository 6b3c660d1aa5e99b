#pragma once
// The program's one HTTP(S) client, on libcurl: the controller client, the subscription download,
// the update check and the network check all send their requests through `perform`.
//
// Threading: `perform` is safe from any number of threads at once (each call has its own easy
// handle). `global_init` runs once in main before any thread sends a request.
#include <cstddef>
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
  bool follow_redirects = false;
  std::string user_agent;
  std::size_t max_body = 64u << 20;  // a larger reply fails the request
};

struct Response {
  long status = 0;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, last response only
  std::string header(const std::string& lower_name) const;
};

// Sends the request. Fails on a transport error (refused, time-out, TLS, …) with libcurl's text;
// any HTTP status is a response.
Result<Response> perform(const Request& request);

// Percent-encodes every byte except A–Z a–z 0–9 - . _ ~ (one URL component or path segment).
std::string url_encode(const std::string& text);

}  // namespace orvane::net
