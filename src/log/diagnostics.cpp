#include "log/diagnostics.h"

#include <zip.h>

#include <QDate>
#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <algorithm>
#include <set>

#include "common/paths.h"
#include "common/redact.h"
#include "log/app_logger.h"
#include "platform/child_process.h"
#include "platform/files.h"

namespace orvane::diagnostics {
namespace {

const QString CRLF = QStringLiteral("\r\n");

std::string _lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// The parts of a subscription address that work as a password: the user information, every query
// and fragment value, and path segments long enough to be a token ("/link/3f9aQ…").
void _address_secrets(const std::string& url, std::set<std::string>& out) {
  if (url.empty()) return;
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", start);
  if (authority_end == std::string::npos) authority_end = url.size();
  const std::string authority = url.substr(start, authority_end - start);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
    out.insert(authority.substr(0, at));
    if (const std::size_t colon = authority.find(':'); colon < at)
      out.insert(authority.substr(colon + 1, at - colon - 1));
  }
  const std::size_t query = url.find_first_of("?#", authority_end);
  const std::string path =
      url.substr(authority_end, query == std::string::npos ? std::string::npos : query - authority_end);
  for (std::size_t b = 0; b < path.size();) {
    std::size_t e = path.find('/', b);
    if (e == std::string::npos) e = path.size();
    if (e - b >= 16) out.insert(path.substr(b, e - b));
    b = e + 1;
  }
  if (query == std::string::npos) return;
  const std::string rest = url.substr(query + 1);
  for (std::size_t b = 0; b <= rest.size();) {
    std::size_t e = rest.find_first_of("&#;", b);
    if (e == std::string::npos) e = rest.size();
    const std::string part = rest.substr(b, e - b);
    const std::size_t eq = part.find('=');
    // Short values are switches ("flag=clash", "x=1"), not tokens; masking them everywhere would
    // garble ordinary words of the logs.
    if (const std::string value = eq == std::string::npos ? part : part.substr(eq + 1); value.size() >= 6)
      out.insert(value);
    b = e + 1;
  }
}

// A subscription address is a password as a whole: besides the parts above, its whole path (a
// short one such as "/s/Ab3dE9xQ" fetches every node just as well) and each path segment that mixes
// letters and digits.
void _subscription_secrets(const std::string& url, std::set<std::string>& out) {
  _address_secrets(url, out);
  const std::string kept = redact_url(url);
  const std::size_t scheme_end = kept.find("://");
  const std::size_t slash = kept.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  if (slash == std::string::npos || kept.size() - slash < 3) return;
  const std::string path = kept.substr(slash);
  // Without its first '/', so that a masked address still reads "https://host/***".
  out.insert(path.substr(1));
  for (std::size_t b = 1; b < path.size();) {
    std::size_t e = path.find('/', b);
    if (e == std::string::npos) e = path.size();
    const std::string segment = path.substr(b, e - b);
    const bool digit = segment.find_first_of("0123456789") != std::string::npos;
    const bool letter = std::any_of(segment.begin(), segment.end(),
                                    [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    if (segment.size() >= 6 && digit && letter) out.insert(segment);
    b = e + 1;
  }
}

// What of a subscription address may leave the machine: scheme, host and port.
std::string _origin(const std::string& url) {
  const std::string kept = redact_url(url);
  const std::size_t scheme_end = kept.find("://");
  const std::size_t slash = kept.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  return slash == std::string::npos ? kept : kept.substr(0, slash);
}

// `subscription`: `value` is an entry of the profile's subscription list.
void _collect(const Json& value, const std::string& key, std::set<std::string>& out, bool subscription = false) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (subscription && it.key() == "url" && it.value().is_string())
        _subscription_secrets(it.value().get<std::string>(), out);
      else
        _collect(it.value(), it.key(), out);
    }
  } else if (value.is_array()) {
    for (const Json& item : value) _collect(item, key, out, key == "subscriptions");
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (is_secret_key(key))
      out.insert(text);
    else if (key == "url" || key == "download_url")
      _address_secrets(text, out);
  }
}

Json _mask(const Json& value, const std::string& key, const std::vector<std::string>& secrets,
           bool subscription = false) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "_raw") {  // a subscription's whole body: every node, secrets included
        out[it.key()] = "***";
        continue;
      }
      if (subscription && it.key() == "url" && it.value().is_string()) {
        out[it.key()] = _origin(it.value().get<std::string>());
        continue;
      }
      out[it.key()] = _mask(it.value(), it.key(), secrets);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(_mask(item, key, secrets, key == "subscriptions"));
    return out;
  }
  if (value.is_string()) {
    if (is_secret_key(key) && !value.get_ref<const std::string&>().empty()) return "***";
    return redact_line(value.get_ref<const std::string&>(), secrets);
  }
  return value;
}

bool _host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}
bool _hex_or_colon(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// Whether `token` (no trailing dot) is a domain name or an IPv4 address that is not the machine's
// own. File names the core mentions ("run-config.json", "cache.db") are none.
bool _destination(std::string_view token) {
  std::vector<std::string_view> labels;
  for (std::size_t b = 0;;) {
    const std::size_t e = token.find('.', b);
    labels.push_back(token.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  if (labels.size() < 2) return false;
  for (std::string_view l : labels)
    if (l.empty()) return false;
  const auto numeric = [](std::string_view l) {
    return l.size() <= 3 && std::all_of(l.begin(), l.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (labels.size() == 4 && std::all_of(labels.begin(), labels.end(), numeric))
    return labels[0] != "127" && token != "0.0.0.0";
  const std::string last = _lower(labels.back());
  if (last.size() < 2 || !(last[0] >= 'a' && last[0] <= 'z')) return false;
  static const std::set<std::string, std::less<>> file_types = {"json", "log", "db",  "exe", "srs",
                                                                "yaml", "yml", "txt", "dll", "go"};
  return !file_types.count(last);
}

// Whether `token` is an IPv6 address other than the loopback or unspecified one.
bool _ipv6_destination(std::string_view token) {
  const auto colons = std::count(token.begin(), token.end(), ':');
  if (colons < 2 || (colons < 7 && token.find("::") == std::string_view::npos)) return false;
  return token != "::" && token != "::1";
}

// The lower-case values of every "server" key: the nodes' own hosts.
void _servers(const Json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (it.key() == "server" && it.value().is_string())
        out.push_back(_lower(it.value().get<std::string>()));
      else
        _servers(it.value(), out);
  } else if (value.is_array()) {
    for (const Json& item : value) _servers(item, out);
  }
}
std::vector<std::string> _node_servers(const Json& document) {
  std::vector<std::string> out;
  _servers(document, out);
  return out;
}

// Whether `line` begins as an entry of our log does: "[2026-01-02 10:11:12] ".
bool _entry_line(const QString& line) {
  return line.size() > 21 && line.startsWith(QLatin1Char('[')) && line.at(1).isDigit() &&
         line.at(20) == QLatin1Char(']');
}

struct ZipEntry {
  std::string name;
  std::string bytes;
};

// The ZIP archive of `entries`, built in memory.
Result<std::string> _zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) return fail("无法创建压缩包：" + std::string(zip_error_strerror(&error)));
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) {
    zip_source_free(buffer);
    return fail("无法创建压缩包：" + std::string(zip_error_strerror(&error)));
  }
  zip_source_keep(buffer);
  auto archive_error = [&] { return fail("无法创建压缩包：" + std::string(zip_strerror(archive))); };
  for (const ZipEntry& entry : entries) {
    zip_source_t* data = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    if (!data) {
      auto e = archive_error();
      zip_discard(archive);
      zip_source_free(buffer);
      return e;
    }
    if (zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(data);
      auto e = archive_error();
      zip_discard(archive);
      zip_source_free(buffer);
      return e;
    }
  }
  if (zip_close(archive) < 0) {
    auto e = archive_error();
    zip_discard(archive);
    zip_source_free(buffer);
    return e;
  }
  std::string bytes;
  zip_stat_t stat;
  if (zip_source_open(buffer) < 0 || zip_source_stat(buffer, &stat) < 0) {
    zip_source_free(buffer);
    return fail("无法读取压缩包");
  }
  bytes.resize(static_cast<std::size_t>(stat.size));
  const zip_int64_t got = zip_source_read(buffer, bytes.data(), stat.size);
  zip_source_close(buffer);
  zip_source_free(buffer);
  if (got < 0 || static_cast<zip_uint64_t>(got) != stat.size) return fail("无法读取压缩包");
  return bytes;
}

}  // namespace

std::string mask_hosts(std::string_view line, const std::vector<std::string>& kept_hosts) {
  const auto kept = [&kept_hosts](std::string_view token) {
    const std::string lower = _lower(token);
    return std::find(kept_hosts.begin(), kept_hosts.end(), lower) != kept_hosts.end();
  };
  std::string out;
  out.reserve(line.size());
  int depth = 0;  // inside [...]: tags of inbounds and outbounds, connection ids, rule items
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    const bool starts = i == 0 || !(_host_char(line[i - 1]) || line[i - 1] == ':');
    // IPv6 addresses, bracketed ("[2001:db8::1]:443") or not, wherever they stand.
    if (starts && _hex_or_colon(c)) {
      std::size_t end = i;
      while (end < line.size() && _hex_or_colon(line[end])) ++end;
      const std::string_view token = line.substr(i, end - i);
      if ((end == line.size() || !_host_char(line[end])) && _ipv6_destination(token) && !kept(token)) {
        out += "***";
        i = end;
        continue;
      }
    }
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    // A file path's parts are no destination; an address's host is.
    const bool in_path =
        i > 0 && (line[i - 1] == '\\' || (line[i - 1] == '/' && !(i >= 3 && line.substr(i - 3, 3) == "://")));
    if (depth == 0 && _host_char(c) && starts && !in_path) {
      std::size_t end = i;
      while (end < line.size() && _host_char(line[end])) ++end;
      std::string_view token = line.substr(i, end - i);
      while (!token.empty() && token.back() == '.') token.remove_suffix(1);  // "www.example.com." in DNS lines
      if (_destination(token) && !kept(token)) {
        out += "***";
        i += token.size();
        continue;
      }
      out.append(line.substr(i, end - i));
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

bool is_secret_key(std::string_view raw) {
  const std::string key = _lower(raw);
  static const std::set<std::string, std::less<>> names = {
      "password",    "passwd",         "uuid",          "secret",        "token",    "psk",         "auth",  "auth_str",
      "private_key", "pre_shared_key", "obfs_password", "obfs-password", "short_id", "reality_sid", "wg_psk"};
  if (names.count(key)) return true;
  if (key.size() > 8 && key.compare(key.size() - 8, 8, "password") == 0) return true;
  // Keys of every kind but the public ones (a REALITY or WireGuard peer's public key is no secret).
  return key.size() > 4 && key.compare(key.size() - 4, 4, "_key") == 0 && key.find("public") == std::string::npos;
}

std::vector<std::string> collect_secrets(const Json& document) {
  std::set<std::string> found;
  _collect(document, {}, found);
  std::vector<std::string> out;
  for (const std::string& s : found)
    if (s.size() >= 3) out.push_back(s);
  return out;
}

Json mask_json(const Json& document, const std::vector<std::string>& secrets) { return _mask(document, {}, secrets); }

QString redact(const QString& line, const std::vector<std::string>& secrets) {
  return QString::fromStdString(redact_line(line.toStdString(), secrets));
}

QString core_version_line(const std::filesystem::path& core_exe) {
  std::error_code ec;
  if (core_exe.empty() || !std::filesystem::is_regular_file(core_exe, ec)) return QStringLiteral("未找到核心");
  const QString unreadable = QStringLiteral("无法读取核心版本（%1）").arg(qstring_from_path(core_exe));
  auto run = run_captured({path_to_utf8(core_exe), "version"}, 10000);
  if (!run || run->timed_out) return unreadable;
  QString first = QString::fromStdString(run->out).section(QLatin1Char('\n'), 0, 0).trimmed();
  if (first.isEmpty()) return unreadable;
  first.remove(QStringLiteral("sing-box version "));
  return QStringLiteral("sing-box ") + first;
}

QString bundle_summary(int days) {
  return QStringLiteral(
             "诊断信息包含：最近 %1 天的软件运行日志与代理核心日志、当前配置、程序与核心版本、系统平台和系统代理设置。"
             "密码、UUID、密钥与控制器密钥已替换为 ***，订阅地址只保留协议、主机与端口；"
             "代理核心日志中访问过的网站地址（域名与 IP）已替换为 ***，规则与出站节点名保留。")
      .arg(days);
}

Result<QString> write_bundle(const QString& dest, const BundleInput& input) {
  std::vector<std::string> secrets = collect_secrets(input.profile);
  Json config;
  bool have_config = false;
  if (!input.run_config_path.isEmpty()) {
    const auto read = read_file(path_from_qstring(input.run_config_path));
    if (read.ok() && read.value()) {
      if (auto parsed = parse_json(**read)) {
        config = std::move(*parsed);
        have_config = true;
        for (std::string& s : collect_secrets(config)) secrets.push_back(std::move(s));
      }
    }
  }

  std::vector<std::string> kept_hosts = _node_servers(input.profile);
  if (have_config)
    for (std::string& host : _node_servers(config)) kept_hosts.push_back(std::move(host));

  std::vector<ZipEntry> entries;
  const QString now = QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  QString about;
  about += QStringLiteral("Orvane代理 诊断信息") + CRLF;
  about += QStringLiteral("导出时间：") + now + CRLF;
  about += QStringLiteral("程序版本：") + input.app_version + CRLF;
  about += QStringLiteral("核心版本：") +
           (input.core_version.isEmpty() ? core_version_line(input.core_exe) : input.core_version) + CRLF;
  about += QStringLiteral("系统平台：") + input.platform + CRLF;
  about += QStringLiteral("系统代理：") + redact(input.system_proxy, secrets) + CRLF;
  about += QStringLiteral("日志范围：最近 %1 天（软件运行日志与代理核心日志）").arg(input.days) + CRLF;
  about += QStringLiteral("密码、UUID、密钥与控制器密钥均已替换为 ***；订阅地址只保留协议、主机与端口。") + CRLF;
  about += (input.mask_hosts
                ? QStringLiteral("代理核心日志中访问过的网站地址（域名与 IP）已替换为 ***，规则与出站节点名保留。")
                : QStringLiteral("代理核心日志中的网站地址未隐去。")) +
           CRLF;
  entries.push_back({QStringLiteral("说明.txt").toStdString(), about.toStdString()});

  entries.push_back({"profile.json", json_file_bytes(mask_json(input.profile, secrets))});
  entries.push_back({"run-config.json", have_config ? json_file_bytes(mask_json(config, secrets))
                                                    : QString(QStringLiteral("（尚未生成）") + CRLF).toStdString()});

  for (const QString& prefix : {QStringLiteral("ov"), QStringLiteral("core")}) {
    for (const QString& path : app_logger::_list_date_files(prefix, input.days)) {
      const auto read = read_file(path_from_qstring(path));
      if (!read.ok() || !read.value()) continue;  // a log that cannot be read is left out
      const QString text = QString::fromUtf8(QByteArray::fromStdString(**read));
      QString out;
      out.reserve(text.size());
      for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        if (line.isEmpty()) continue;
        line = redact(line, secrets);
        // The core's lines: its own log, and in ours the lines passed on from it ("[核心] …") and
        // the continuation lines of an entry, which quote the tail of the core's log.
        if (input.mask_hosts &&
            (prefix == QLatin1String("core") || line.contains(QStringLiteral("] [核心] ")) || !_entry_line(line)))
          line = QString::fromStdString(mask_hosts(line.toStdString(), kept_hosts));
        out += line + CRLF;
      }
      entries.push_back(
          {QString(QStringLiteral("logs/") + QFileInfo(path).fileName()).toStdString(), out.toStdString()});
    }
  }

  Result<std::string> zipped = _zip(entries);
  if (!zipped) return fail(zipped.error());
  const std::filesystem::path target = path_from_qstring(dest);
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  if (Status written = replace_file(target, *zipped, tmp); !written) return fail(written.error());
  return dest;
}

}  // namespace orvane::diagnostics
