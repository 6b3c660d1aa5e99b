#include "subs/sub_download.h"

#include <QString>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/redact.h"
#include "common/text.h"
#include "net/http_client.h"

namespace orvane {

namespace subs::detail {

namespace {

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool equal_ci(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string _decode_body(std::string bytes) {
  if (valid_utf8(bytes)) {
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    return bytes;
  }
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

ResponseHeaders _merge_headers(const std::vector<std::pair<std::string, std::string>>& raw) {
  ResponseHeaders out;
  for (const auto& [name, value] : raw) {
    bool found = false;
    for (auto& [n, v] : out) {
      if (equal_ci(n, name)) {
        n = name;
        v = value;
        found = true;
        break;
      }
    }
    if (!found) out.emplace_back(name, value);
  }
  return out;
}

}  // namespace subs::detail

FetchResult fetch_subscription(const std::string& raw_url, const FetchOptions& options) {
  const std::string url = std::string(trim_ascii(raw_url));
  if (url.empty()) throw SubError("订阅地址为空");
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
    throw SubError("订阅地址必须以 http:// 或 https:// 开头");

  net::Request request;
  request.user_agent = options.ua.empty() ? std::string(DEFAULT_UA) : options.ua;
  request.headers = {"Accept: */*"};
  // Redirects are followed here, one request each, so that every hop's address can be checked.
  request.follow_redirects = false;
  request.max_body = options.max_body;
  const long timeout_ms = std::lround(std::max(0.001, options.timeout_s) * 1000);
  request.connect_timeout_ms = timeout_ms;
  request.stall_timeout_ms = timeout_ms;
  request.cancel = options.cancel;
  if (options.proxy_port) {
    request.proxy = "http://127.0.0.1:" + std::to_string(*options.proxy_port);
  } else {
    request.system_proxy = true;
  }
  using Clock = std::chrono::steady_clock;
  const long deadline_ms = std::lround(std::max(0.001, options.deadline_s) * 1000);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  const std::string deadline_text = std::to_string((deadline_ms + 999) / 1000);

  std::string current = url;
  std::optional<net::Response> response;
  for (long hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw SubError("下载超时：" + deadline_text + " 秒内未下载完");
    request.url = current;
    request.timeout_ms = static_cast<long>(left);
    request.connect_timeout_ms = std::min<long>(timeout_ms, static_cast<long>(left));
    net::FailureKind kind = net::FailureKind::none;
    auto answer = net::perform(request, &kind);
    if (!answer) {
      if (kind == net::FailureKind::cancelled) throw SubError("下载已取消");
      // The transfer's own limit was what was left of the deadline; the library's clock and ours may
      // differ by a few milliseconds (they do under wine), so a failure right at it is the deadline.
      if (Clock::now() + std::chrono::milliseconds(50) >= deadline)
        throw SubError("下载超时：" + deadline_text + " 秒内未下载完");
      const std::string reason = redact_text(answer.error(), current);
      if (kind == net::FailureKind::no_connection) throw SubError("网络连不上：" + reason);
      throw SubError("下载失败：" + reason);
    }
    const long status = answer->status;
    const std::string location = answer->header("location");
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || location.empty()) {
      response = std::move(*answer);
      break;
    }
    if (hop >= MAX_SUBSCRIPTION_REDIRECTS)
      throw SubError("下载失败：重定向次数过多（超过 " + std::to_string(MAX_SUBSCRIPTION_REDIRECTS) + " 次）");
    const QUrl base(QString::fromStdString(current));
    const QUrl next = base.resolved(QUrl(QString::fromStdString(location)));
    const QString scheme = next.scheme();
    if (!next.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
      throw SubError("下载失败：订阅地址跳转到了不支持的地址");
    if (base.scheme() == QLatin1String("https") && scheme == QLatin1String("http"))
      throw SubError("订阅地址从 https 跳转到了不加密的 http，已拒绝：节点密码会以明文传输，也可能被途中篡改");
    current = next.toString(QUrl::FullyEncoded).toStdString();
  }

  const long code = response->status;
  if (code == 400 || code == 401 || code == 403)
    throw SubError("订阅地址返回错误(" + std::to_string(code) + ")：地址无效、需要授权或被拒绝");
  if (code == 404) throw SubError("订阅地址不存在(404)，请检查链接");
  if (code >= 400) throw SubError("订阅下载失败：HTTP " + std::to_string(code));

  FetchResult result;
  result.headers = subs::detail::_merge_headers(response->raw_headers);
  result.text = subs::detail::_decode_body(std::move(response->body));
  return result;
}

}  // namespace orvane
