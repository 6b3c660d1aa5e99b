#pragma once
// Fixtures of the core manager's tests: archives written with libarchive (links and escaping paths
// included), the stand-in core packaged for a release version, and a local HTTPS server that plays
// the core's releases API and serves the archives.
#include <archive.h>
#include <archive_entry.h>

#include <QCryptographicHash>
#include <QByteArray>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../subs/local_http_server.h"
#include "common/json.h"
#include "standin/standin_harness.h"
#include "support/test_support.h"

namespace orvane::test {

struct ArchiveEntry {
  enum Kind { file, dir, symlink, hardlink };
  ArchiveEntry(std::string p, std::string d = {}, Kind k = file, std::string t = {})  // NOLINT: brace lists
      : path(std::move(p)), data(std::move(d)), kind(k), target(std::move(t)) {}
  std::string path;
  std::string data;
  Kind kind = file;
  std::string target;  // of a link
};

// The bytes of a tar.gz (zip = false) or zip archive holding `entries`, in order.
inline std::string make_archive(const std::vector<ArchiveEntry>& entries, bool zip) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_write_new(), archive_write_free);
  if (zip) {
    archive_write_set_format_zip(a.get());
  } else {
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_gzip(a.get());
  }
  std::vector<char> buffer(64u << 20);
  size_t used = 0;
  if (archive_write_open_memory(a.get(), buffer.data(), buffer.size(), &used) != ARCHIVE_OK) return {};
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    switch (e.kind) {
      case ArchiveEntry::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0755);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::dir:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        break;
      case ArchiveEntry::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_perm(entry.get(), 0777);
        archive_entry_set_symlink(entry.get(), e.target.c_str());
        break;
      case ArchiveEntry::hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.target.c_str());
        break;
    }
    archive_write_header(a.get(), entry.get());
    if (e.kind == ArchiveEntry::file && !e.data.empty()) archive_write_data(a.get(), e.data.data(), e.data.size());
  }
  archive_write_close(a.get());
  return std::string(buffer.data(), used);
}

// The stand-in core's bytes with `version` written into its packaged-version slot: the copy reports
// that version, as a real core reports the release it was built for.
inline std::string packaged_standin(const std::string& version) {
  static const std::string original = file_bytes(standin_exe());
  std::string bytes = original;
  const std::string marker = std::string("ORVANE-STANDIN-") + "VERSION=";
  const std::size_t at = bytes.find(marker);
  if (at == std::string::npos) return {};
  std::string slot = version;
  slot.resize(40, '\0');
  bytes.replace(at + marker.size(), slot.size(), slot);
  return bytes;
}

inline std::string sha256_hex(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray(bytes.data(), static_cast<int>(bytes.size())), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// A release archive of the stand-in as the core's releases lay it out: one folder named after
// the asset, the core and a licence file in it.
inline std::string release_archive(const std::string& version, const std::string& platform,
                                   const std::string& core_version = {}) {
  const bool zip = platform.starts_with("windows");
  const std::string folder = "sing-box-" + version + "-" + platform + "/";
  return make_archive({{folder, {}, ArchiveEntry::dir},
                       {folder + "LICENSE", "GPL"},
                       {folder + core_exe_name(), packaged_standin(core_version.empty() ? version : core_version)}},
                      zip);
}

// Plays the releases API of the core's repository and serves the assets it lists under /dl/.
class ReleaseServer {
 public:
  struct Asset {
    std::string name;
    std::string bytes;
    std::string digest;                      // "sha256:…" as the API writes it; "" leaves the field out
    std::size_t cut_at = std::string::npos;  // sends only this many bytes of a longer declared body
  };
  struct Release {
    Release(std::string t, std::vector<Asset> a, bool pre = false)  // NOLINT: brace lists
        : tag(std::move(t)), assets(std::move(a)), prerelease(pre) {}
    std::string tag;
    std::vector<Asset> assets;
    bool prerelease = false;
  };

  ReleaseServer() : server_(true, [this](const SeenRequest& r) { return answer(r); }) {}

  void set(std::vector<Release> releases) {
    std::lock_guard lock(mutex_);
    releases_ = std::move(releases);
  }
  // The base address for the `core_release_api` setting.
  std::string base() const { return server_.url("/"); }
  std::vector<SeenRequest> requests() const { return server_.requests(); }

  // A release with one asset of the stand-in for `platform`, its digest right.
  static Release release(const std::string& version, const std::string& platform,
                         const std::string& core_version = {}) {
    Asset a;
    a.name = "sing-box-" + version + "-" + platform + (platform.starts_with("windows") ? ".zip" : ".tar.gz");
    a.bytes = release_archive(version, platform, core_version);
    a.digest = "sha256:" + sha256_hex(a.bytes);
    return {"v" + version, {a}};
  }

 private:
  Reply answer(const SeenRequest& r) {
    std::lock_guard lock(mutex_);
    if (r.target.starts_with("/repos/SagerNet/sing-box/releases")) {
      Json list = Json::array();
      for (const auto& rel : releases_) {
        Json assets = Json::array();
        for (const auto& a : rel.assets) {
          Json j{{"name", a.name}, {"size", a.bytes.size()}, {"browser_download_url", server_.url("/dl/" + a.name)}};
          if (!a.digest.empty()) j["digest"] = a.digest;
          assets.push_back(j);
        }
        list.push_back({{"tag_name", rel.tag}, {"draft", false}, {"prerelease", rel.prerelease}, {"assets", assets}});
      }
      return {200, {{"Content-Type", "application/json"}}, list.dump()};
    }
    for (const auto& rel : releases_)
      for (const auto& a : rel.assets)
        if (r.target == "/dl/" + a.name) {
          if (a.cut_at == std::string::npos) return {200, {{"Content-Type", "application/octet-stream"}}, a.bytes};
          Reply cut{200, {{"Content-Length", std::to_string(a.bytes.size())}}, a.bytes.substr(0, a.cut_at)};
          cut.no_length = true;
          return cut;
        }
    return {404, {}, "not found"};
  }

  mutable std::mutex mutex_;
  std::vector<Release> releases_;
  LocalHttpServer server_;
};

}  // namespace orvane::test
