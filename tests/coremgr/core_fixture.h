#pragma once
// Fixtures of the core manager's tests: archives (zip written with libzip, tar.gz with libarchive
// where the build has it; links and escaping paths included), the stand-in core packaged for a
// release version, and a local HTTPS server that plays the core's releases API and serves the
// archives.
#include <zip.h>
#ifdef ORVANE_TEST_TAR_GZ
#include <archive.h>
#include <archive_entry.h>
#endif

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
  enum Kind { file, dir, symlink, hardlink, fifo };
  ArchiveEntry(std::string p, std::string d = {}, Kind k = file, std::string t = {})  // NOLINT: brace lists
      : path(std::move(p)), data(std::move(d)), kind(k), target(std::move(t)) {}
  std::string path;
  std::string data;
  Kind kind = file;
  std::string target;  // of a link
};

// The bytes of a zip archive holding `entries`, in order, as a Unix zip tool writes them (the mode
// in the external attributes: links carry their target as data). Entries larger than a few
// megabytes are stored, not compressed, to keep the tests quick. Hard links have no zip form.
inline std::string make_zip(const std::vector<ArchiveEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* z = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &error) : nullptr;
  zip_error_fini(&error);
  if (!z) return {};
  zip_source_keep(buffer);
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    zip_uint32_t mode = 0100755;
    if (e.kind == ArchiveEntry::dir) {
      index = zip_dir_add(z, e.path.c_str(), ZIP_FL_ENC_UTF_8);
      mode = 0040755;
    } else {
      const std::string& bytes = e.kind == ArchiveEntry::symlink ? e.target : e.data;
      zip_source_t* data = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
      index = zip_file_add(z, e.path.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(data);
      if (e.kind == ArchiveEntry::symlink) mode = 0120777;
      if (e.kind == ArchiveEntry::fifo) mode = 0010644;
      if (index >= 0 && bytes.size() > (4u << 20)) zip_set_file_compression(z, index, ZIP_CM_STORE, 0);
    }
    if (index >= 0) zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  if (zip_close(z) < 0) {
    zip_discard(z);
    zip_source_free(buffer);
    return {};
  }
  zip_stat_t stat;
  std::string out;
  if (zip_source_open(buffer) == 0 && zip_source_stat(buffer, &stat) == 0) {
    out.resize(stat.size);
    const zip_int64_t got = zip_source_read(buffer, out.data(), stat.size);
    out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return out;
}

#ifdef ORVANE_TEST_TAR_GZ
// The bytes of a tar.gz archive holding `entries`, in order.
inline std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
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
      case ArchiveEntry::fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        archive_entry_set_perm(entry.get(), 0644);
        break;
    }
    archive_write_header(a.get(), entry.get());
    if (e.kind == ArchiveEntry::file && !e.data.empty()) archive_write_data(a.get(), e.data.data(), e.data.size());
  }
  archive_write_close(a.get());
  return std::string(buffer.data(), used);
}
#endif

// The bytes of a zip or (where the build writes them) tar.gz archive holding `entries`; "" for a
// tar.gz in a build without libarchive.
inline std::string make_archive(const std::vector<ArchiveEntry>& entries, bool zip) {
  if (zip) return make_zip(entries);
#ifdef ORVANE_TEST_TAR_GZ
  return make_tar_gz(entries);
#else
  return {};
#endif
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

#ifdef _WIN32
// Puts a folder with the stand-in's large runtime libraries (not libwinpthread-1.dll, which a
// release archive carries) at the front of PATH, once per process: a core unpacked elsewhere finds
// them there, and its archive's own library only beside it.
inline void windows_runtime_on_path() {
  static const bool done = [] {
    static TempDir runtime("runtime");
    for (const char* dll : {"Qt6Core.dll", "Qt6Network.dll", "libstdc++-6.dll", "libgcc_s_seh-1.dll"})
      std::filesystem::copy_file(standin_exe().parent_path() / dll, runtime.path() / dll);
    const wchar_t* path = _wgetenv(L"PATH");
    const std::wstring value = runtime.path().wstring() + L";" + (path ? path : L"");
    _wputenv_s(L"PATH", value.c_str());
    return true;
  }();
  (void)done;
}
#endif

// A release archive of the stand-in as the core's releases lay it out: one folder named after
// the asset, the core and a licence file in it.
inline std::string release_archive(const std::string& version, const std::string& platform,
                                   const std::string& core_version = {}) {
  const bool zip = platform.starts_with("windows");
  const std::string folder = "sing-box-" + version + "-" + platform + "/";
  std::vector<ArchiveEntry> entries{
      {folder, {}, ArchiveEntry::dir},
      {folder + "LICENSE", "GPL"},
      {folder + core_exe_name(), packaged_standin(core_version.empty() ? version : core_version)}};
#ifdef _WIN32
  // As a Windows release carries the libraries its core loads, the archive carries one the stand-in
  // needs; the large ones come from a folder on PATH (windows_runtime_on_path), which keeps the
  // archives small.
  windows_runtime_on_path();
  entries.push_back({folder + "libwinpthread-1.dll", file_bytes(standin_exe().parent_path() / "libwinpthread-1.dll")});
#endif
  return make_archive(entries, zip);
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
