#pragma once
// Which sing-box release the core manager installs: the range of core versions our configuration
// is written for, the releases list of the core's public repository, and the asset for this
// platform and processor.
//
// Threading: pure functions and plain values, any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace orvane::coremgr {

// A core version "1.13.2" (a leading "v" is allowed); a pre-release suffix ("-beta.3") is kept apart.
struct CoreVersion {
  std::array<int, 3> number{0, 0, 0};
  std::string pre;  // after "-"; empty for a release
  std::string text() const;
  bool operator==(const CoreVersion&) const = default;
};
std::optional<CoreVersion> parse_core_version(const std::string& text);

// The versions this program's configuration is written and tested for: MIN <= v < END.
//  - 1.12 is the first series with typed DNS servers, `route.default_domain_resolver` and the
//    `address` list of the TUN inbound, all of which the generated configuration uses; 1.11 and
//    older reject it.
//  - 1.13 and 1.14 accept the same configuration (1.13 makes several 1.12 deprecations fatal,
//    none of which we write).
//  - 1.15 is not offered until the configuration has been checked against it: each series has
//    removed what the one before deprecated, and a core that refuses our configuration leaves the
//    user without a connection. Raise END here, and only here, once a new series is tested.
inline constexpr std::array<int, 3> CORE_VERSION_MIN{1, 12, 0};
inline constexpr std::array<int, 3> CORE_VERSION_END{1, 15, 0};
bool version_in_range(const CoreVersion& v);
// "1.12 – 1.14", for messages.
std::string supported_range_text();

// A platform as the core's release assets name it: os "windows" / "linux", arch "amd64",
// "arm64", "386", "armv7".
struct CorePlatform {
  std::string os;
  std::string arch;
  std::string suffix() const { return os + "-" + arch; }
};
// The platform this program runs on (the processor of the system, so an arm64 Windows gets the
// arm64 core even when this program is emulated).
CorePlatform this_platform();
// "sing-box-1.13.2-linux-amd64.tar.gz" / "sing-box-1.13.2-windows-amd64.zip".
std::string asset_name(const CoreVersion& version, const CorePlatform& platform);

// The release the manager offers and the asset it downloads.
struct CoreRelease {
  CoreVersion version;
  std::string tag;        // "v1.13.2"
  std::string asset;      // file name
  std::string url;        // browser_download_url
  std::string sha256;     // lowercase hex from the asset's "digest" ("sha256:…"); empty: none given
  std::int64_t size = 0;  // bytes, 0 when not given
};

// The releases API's address under `base` ("https://api.github.com/" by default, or the profile
// setting `core_release_api`): base + "repos/SagerNet/sing-box/releases?per_page=50".
std::string release_api_url(const Json& settings);
// The address an asset is fetched from: with the setting `core_download_prefix` (an https
// address prefix such as mirrors offer) prepended, else unchanged.
std::string download_url(const std::string& asset_url, const Json& settings);

// The newest release of the list (the API's JSON array) that is not a draft or pre-release, whose
// version lies in the supported range, and that has the asset of `platform`. Fails with the
// user's message: no release in range, or the release in range lacks this platform's asset.
Result<CoreRelease> pick_release(const Json& releases, const CorePlatform& platform);

}  // namespace orvane::coremgr
