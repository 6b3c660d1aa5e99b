/*
 * Talks to the running core's controller over HTTP, one blocking request per call. The reading
 * methods go through _get_json, which adds the authorization header, accepts only 2xx and parses
 * the body; they then turn a failure or an unexpected shape into an empty value. switch_to builds
 * its own PUT and is the one public call that reports why it failed. The methods are const and
 * keep nothing between calls, so address, header and cancel flag are all they share.
 */
#include "engine/clash_api.h"

#include "net/http_client.h"

namespace orvane {

ClashAPI::ClashAPI(int port, std::string secret)
    : _port(port),
      _base("http://127.0.0.1:" + std::to_string(port)),
      _auth(secret.empty() ? std::string() : "Authorization: Bearer " + secret) {}

Result<Json> ClashAPI::_get_json(const std::string& path, long timeout_ms, const std::atomic<bool>* cancel) const {
  net::Request request;
  request.url = _base + path;
  request.timeout_ms = timeout_ms;
  // A flag given by the caller takes the place of the client's own; the request watches one of
  // them, not both.
  request.cancel = cancel ? cancel : _cancel;
  if (!_auth.empty()) request.headers.push_back(_auth);
  auto response = net::perform(request);
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status >= 300) return fail("HTTP " + std::to_string(response->status));
  // The core sends some replies without a JSON content type: read the body whatever it says.
  auto parsed = parse_json(response->body);
  if (!parsed) return fail("回复不是 JSON");
  return std::move(*parsed);
}

// A 2xx reply whose body is not JSON counts as no answer.
bool ClashAPI::answers(long timeout_ms) const { return _get_json("/version", timeout_ms).ok(); }

Json ClashAPI::proxies() const {
  auto reply = _get_json("/proxies", 5000);
  if (!reply || !reply->is_object()) return Json::object();
  const auto it = reply->find("proxies");
  if (it == reply->end() || !it->is_object()) return Json::object();
  // `it` itself is const but the Json it points to is not, so the map is moved out of the reply
  // instead of copied.
  return std::move(*it);
}

std::optional<std::string> ClashAPI::select_current() const {
  // The copy must outlive the iterators below, which point into it. A failed request gives an
  // empty object and so ends as nullopt, like a missing group.
  const Json all = proxies();
  const auto it = all.find("select");
  if (it == all.end() || !it->is_object()) return std::nullopt;
  const auto now = it->find("now");
  if (now == it->end() || !now->is_string()) return std::nullopt;
  return now->get<std::string>();
}

Status ClashAPI::switch_to(const std::string& tag) const {
  net::Request request;
  request.method = "PUT";
  request.url = _base + "/proxies/select";
  request.timeout_ms = 5000;
  request.cancel = _cancel;
  request.headers.push_back("Content-Type: application/json");
  if (!_auth.empty()) request.headers.push_back(_auth);
  // With the default handler dump would throw on a tag that is not valid UTF-8; `replace`
  // substitutes the bad bytes instead.
  request.body = Json{{"name", tag}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto response = net::perform(request);
  if (!response) return Status::failure(response.error());
  if (response->status < 200 || response->status >= 300) {
    std::string why = "HTTP " + std::to_string(response->status);
    if (auto body = parse_json(response->body);
        body && body->is_object() && body->contains("message") && (*body)["message"].is_string())
      why += "：" + (*body)["message"].get<std::string>();
    return Status::failure(why);
  }
  return Status::success();
}

std::optional<int> ClashAPI::delay(const std::string& tag, const std::string& url, int timeout_ms,
                                   const std::atomic<bool>* cancel) const {
  // Both values are encoded because a "/", "?" or "&" inside them would otherwise change the path
  // or the query.
  const std::string path = "/proxies/" + net::url_encode(tag) + "/delay?url=" + net::url_encode(url) +
                           "&timeout=" + std::to_string(timeout_ms);
  // The wait is whole seconds and over one second longer than the core's own limit, leaving time
  // for its reply: 5000 gives 7000 ms, 1500 gives 3000 ms.
  auto reply = _get_json(path, static_cast<long>(timeout_ms / 1000 + 2) * 1000, cancel);
  if (!reply || !reply->is_object()) return std::nullopt;
  const auto it = reply->find("delay");
  if (it == reply->end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<std::int64_t>();
  // Checked in 64 bits before the cast, so an oversized number is refused rather than cut down to
  // an int.
  if (v < 0 || v > INT32_MAX) return std::nullopt;
  return static_cast<int>(v);
}

std::pair<std::int64_t, std::int64_t> ClashAPI::totals() const {
  auto reply = _get_json("/connections", 3000);
  if (!reply || !reply->is_object()) return {0, 0};
  // Tries `key`, then `fallback`; a missing, non-numeric or out-of-range value moves on to the
  // next name, and 0 is the last resort.
  auto number = [&](const char* key, const char* fallback) -> std::int64_t {
    for (const char* k : {key, fallback}) {
      const auto it = reply->find(k);
      if (it != reply->end() && it->is_number()) {
        const double d = it->get<double>();
        // The bound lies just under the int64 maximum (about 9.22e18), keeping the cast from
        // double defined. Integers are read again as integers, since a double loses exactness
        // above 2^53.
        if (d >= 0 && d < 9.2e18) return it->is_number_float() ? static_cast<std::int64_t>(d) : it->get<std::int64_t>();
      }
    }
    return 0;
  };
  return {number("downloadTotal", "download"), number("uploadTotal", "upload")};
}

}  // namespace orvane
