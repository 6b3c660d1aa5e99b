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

void _collect(const Json& value, const std::string& key, std::set<std::string>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) _collect(it.value(), it.key(), out);
  } else if (value.is_array()) {
    for (const Json& item : value) _collect(item, key, out);
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (is_secret_key(key))
      out.insert(text);
    else if (key == "url" || key == "download_url")
      _address_secrets(text, out);
  }
}

Json _mask(const Json& value, const std::string& key, const std::vector<std::string>& secrets) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "_raw") {  // a subscription's whole body: every node, secrets included
        out[it.key()] = "***";
        continue;
      }
      out[it.key()] = _mask(it.value(), it.key(), secrets);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(_mask(item, key, secrets));
    return out;
  }
  if (value.is_string()) {
    if (is_secret_key(key) && !value.get_ref<const std::string&>().empty()) return "***";
    return redact_line(value.get_ref<const std::string&>(), secrets);
  }
  return value;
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

  std::vector<ZipEntry> entries;
  const QString now = QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  QString about;
  about += QStringLiteral("Orvane代理 诊断信息") + CRLF;
  about += QStringLiteral("导出时间：") + now + CRLF;
  about += QStringLiteral("程序版本：") + input.app_version + CRLF;
  about += QStringLiteral("核心版本：") + input.core_version + CRLF;
  about += QStringLiteral("系统平台：") + input.platform + CRLF;
  about += QStringLiteral("系统代理：") + redact(input.system_proxy, secrets) + CRLF;
  about += QStringLiteral("日志范围：最近 %1 天（软件运行日志与代理核心日志）").arg(input.days) + CRLF;
  about += QStringLiteral("密码、UUID、密钥、订阅地址中的令牌与控制器密钥均已替换为 ***。") + CRLF;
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
        out += redact(line, secrets) + CRLF;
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
