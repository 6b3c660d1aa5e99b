/*
 * Turns a releases list into the one asset to download for a given platform. release_api_url
 * builds the address of the list; pick_release reads each tag with parse_core_version, keeps the
 * versions that version_in_range accepts, and looks for the exact file name asset_name builds for
 * the platform. download_url can then put a mirror's prefix before the address found. The
 * functions share no state and do no network access themselves; malformed list entries are skipped
 * rather than failing the whole list.
 */
#include "coremgr/core_release.h"

#include <QString>
#include <QSysInfo>
#include <algorithm>
#include <charconv>

#include "common/text.h"

namespace orvane::coremgr {

namespace {

constexpr const char* DEFAULT_API_BASE = "https://api.github.com/";
constexpr const char* RELEASES_PATH = "repos/SagerNet/sing-box/releases?per_page=50";

// A missing key and a value of another type both give an empty string, so callers test only for
// emptiness.
std::string text_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool true_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// "sha256:<64 hex>" → the hex in lowercase; anything else → empty.
std::string sha256_of_digest(const std::string& digest) {
  // Lowercasing first lets an uppercase digest pass the checks below and gives the hex in one
  // fixed form.
  const std::string d = to_lower_ascii(digest);
  if (d.rfind("sha256:", 0) != 0) return {};
  const std::string hex = d.substr(7);
  if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
  return hex;
}

}  // namespace

std::string CoreVersion::text() const {
  std::string t = std::to_string(number[0]) + "." + std::to_string(number[1]) + "." + std::to_string(number[2]);
  return pre.empty() ? t : t + "-" + pre;
}

// For "v1.13.2-beta.3" the "v" goes first, then the text after the first dash becomes `pre`, and
// "1.13.2" is left for the loop. The suffix has to be cut off before the numbers are read, since
// it may contain dots of its own.
std::optional<CoreVersion> parse_core_version(const std::string& text) {
  std::string_view s(text);
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  CoreVersion v;
  const std::size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    s = s.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    // At most six digits (999999) always fit an int, which is why the result of from_chars goes
    // unchecked; signs and spaces are refused here too.
    if (part.empty() || part.size() > 6 || part.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    std::from_chars(part.data(), part.data() + part.size(), v.number[static_cast<std::size_t>(i)]);
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;  // exactly three parts
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  return v;
}

// The arrays compare part by part as numbers, so 1.9.9 lies below 1.12.0 and 1.14.99 below 1.15.0.
// The suffix is not looked at: 1.12.0-beta.1 counts as in range, and pick_release drops such
// versions beforehand.
bool version_in_range(const CoreVersion& v) { return v.number >= CORE_VERSION_MIN && v.number < CORE_VERSION_END; }

std::string supported_range_text() {
  // END is exclusive: the last supported series is the one before it.
  return std::to_string(CORE_VERSION_MIN[0]) + "." + std::to_string(CORE_VERSION_MIN[1]) + " – " +
         std::to_string(CORE_VERSION_END[0]) + "." + std::to_string(CORE_VERSION_END[1] - 1);
}

CorePlatform this_platform() {
  CorePlatform p;
  const QString kernel = QSysInfo::kernelType();
  // Qt calls the Windows kernel "winnt"; other kernel names pass through unchanged, as unknown
  // processors do below. A platform without a matching asset ends in pick_release's last error,
  // which shows the suffix.
  p.os = kernel == QLatin1String("winnt") ? "windows" : kernel.toStdString();
  const QString cpu = QSysInfo::currentCpuArchitecture();
  if (cpu == QLatin1String("x86_64"))
    p.arch = "amd64";
  else if (cpu == QLatin1String("i386"))
    p.arch = "386";
  else if (cpu == QLatin1String("arm64"))
    p.arch = "arm64";
  else if (cpu == QLatin1String("arm"))
    p.arch = "armv7";
  else
    p.arch = cpu.toStdString();
  return p;
}

std::string asset_name(const CoreVersion& version, const CorePlatform& platform) {
  return "sing-box-" + version.text() + "-" + platform.suffix() + (platform.os == "windows" ? ".zip" : ".tar.gz");
}

std::string release_api_url(const Json& settings) {
  std::string base = settings.is_object() ? text_of(settings, "core_release_api") : std::string();
  if (base.empty()) base = DEFAULT_API_BASE;
  // back() needs a non-empty string, which the default set just above ensures.
  if (base.back() != '/') base += '/';
  return base + RELEASES_PATH;
}

std::string download_url(const std::string& asset_url, const Json& settings) {
  const std::string prefix = settings.is_object() ? text_of(settings, "core_download_prefix") : std::string();
  if (prefix.empty()) return asset_url;
  // "https://mirror.example/" + "https://github.com/…": the mirror's own form.
  return prefix.back() == '/' ? prefix + asset_url : prefix + "/" + asset_url;
}

Result<CoreRelease> pick_release(const Json& releases, const CorePlatform& platform) {
  if (!releases.is_array()) return fail("核心版本列表格式不正确");
  struct Candidate {
    CoreVersion version;
    // Points into `releases`, which must stay unchanged while the candidates are in use.
    const Json* release;
  };
  std::vector<Candidate> in_range;
  // Serves only the error message when nothing is in range.
  std::optional<CoreVersion> newest_outside;
  for (const Json& r : releases) {
    if (!r.is_object() || true_of(r, "draft") || true_of(r, "prerelease")) continue;
    const std::string tag = text_of(r, "tag_name");
    const auto v = parse_core_version(tag);
    if (!v || !v->pre.empty()) continue;  // a pre-release named as one, even when not flagged
    if (version_in_range(*v))
      in_range.push_back({*v, &r});
    else if (!newest_outside || v->number > newest_outside->number)
      newest_outside = v;
  }
  if (in_range.empty()) {
    std::string msg = "没有找到本程序支持的 sing-box 版本（支持 " + supported_range_text() + "）";
    if (newest_outside) msg += "；最新发布为 " + newest_outside->text() + "，本程序尚未适配";
    return fail(msg);
  }
  // Comparing the numbers is enough because every candidate has an empty `pre`; equal versions
  // keep the order of the list.
  std::stable_sort(in_range.begin(), in_range.end(),
                   [](const Candidate& a, const Candidate& b) { return a.version.number > b.version.number; });
  // When the newest release lacks the asset, the next older one is tried: 1.14.1 without it gives
  // way to 1.14.0.
  for (const Candidate& c : in_range) {
    const std::string wanted = asset_name(c.version, platform);
    const auto assets = c.release->find("assets");
    if (assets == c.release->end() || !assets->is_array()) continue;
    for (const Json& a : *assets) {
      if (!a.is_object() || text_of(a, "name") != wanted) continue;
      CoreRelease out;
      out.version = c.version;
      out.tag = text_of(*c.release, "tag_name");
      out.asset = wanted;
      out.url = text_of(a, "browser_download_url");
      out.sha256 = sha256_of_digest(text_of(a, "digest"));
      if (const auto size = a.find("size"); size != a.end() && size->is_number_integer())
        out.size = size->get<std::int64_t>();
      // An entry without an address is passed over, and the search goes on with the remaining
      // assets and releases.
      if (out.url.empty()) continue;
      return out;
    }
  }
  // in_range is not empty here; the message names its newest version, though older ones were tried
  // as well.
  return fail("sing-box " + in_range.front().version.text() + " 没有适用于本机（" + platform.suffix() + "）的安装包");
}

}  // namespace orvane::coremgr
