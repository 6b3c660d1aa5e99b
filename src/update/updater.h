#pragma once
// Self-update: the signed manifest on the update server, version comparison, and the verified
// package download. Installing the package is update_script.h; the questions around it are the
// about page's.
//
// The manifest "latest.json" lives under the update server's base address; beside it
// "latest.json.sig" holds the Ed25519 signature (base64) of the manifest's exact bytes, checked
// against the public key built into the program. Only https addresses are used. The format is
// described in docs/updates.md.
//
// Threading: the free functions are any thread; each thread object runs once and reports only
// through its signals (queued to the receiver's thread).
#include <QDateTime>
#include <QString>
#include <QThread>
#include <QVariantMap>

#include <array>
#include <atomic>
#include <cstdint>

#include "common/json.h"
#include "common/result.h"

namespace orvane::updater {

// User-Agent of every update request.
inline constexpr char UA[] = "OrvaneProxy-Update/1.0";
// The executable's name in the installation folder when the running executable's own name cannot
// be found.
inline const QString APP_EXE_NAME = QStringLiteral("Orvane代理.exe");

// The update server's base address built into the program (ends in "/").
QString BASE();
// The base address in effect: the profile setting "update_base" when it is text, else BASE(); a
// missing final "/" is added.
QString base_url(const Json& settings);
// The manifest's address under `base`.
QString manifest_url(const QString& base);
// A package address from the manifest: kept when it starts with "http", else relative to `base`.
QString package_url(const QString& url, const QString& base);

// The public key that manifests must be signed with (base64); empty when this build has none.
QString public_key();
// Whether this build can update itself (it carries a valid public key).
bool updates_available();
// Tests only: use this public key instead of the built-in one (empty: the built-in one again).
void _set_public_key_for_tests(const QString& key);

// The first three numbers of a dotted version text ("v1.10" gives 1, 10, 0).
std::array<int, 3> ver_tuple(const QString& version);
// Whether `candidate` is newer than `current` by their first three numbers; false when either has no
// number at all.
bool is_newer(const QString& candidate, const QString& current);

// The update's working folder in the system's temporary folder: "ov_update" on Windows (whose
// temporary folder is the user's own), "ov_update-<user id>" elsewhere. Private to the user: see
// prepare_update_dir.
QString update_dir();
// Creates the update folder when missing and checks that it is a real folder of this user that no
// one else can enter (POSIX: mode 0700, owned by the user; no link). An error names why not.
Status prepare_update_dir();
// The installation folder: the folder of the running executable.
QString app_dir();

// The SHA-256 of a file, lowercase hexadecimal, read in blocks of 1 MiB; empty when it cannot be read.
QString sha256_file(const QString& path);
// The package at rest, right before it is installed: a regular file of this user in the private
// update folder (opened without following links) whose SHA-256 is `sha256` (any letter case).
Status verify_package(const QString& path, const QString& sha256);

// A user-facing message for an error text.
QString human_error(const QString& error);

// Fetches the manifest under `base`: first under the system's proxy settings, then directly. Each
// attempt fetches the manifest and its signature, checks the signature, parses the JSON and checks
// its times (check_times); the first attempt that passes gives the manifest, else the error of the
// last attempt. An accepted manifest's issue time is recorded as the newest seen. An address that
// is not https, or a build without a public key, fails at once without a request.
// `cancel`, when set, ends a running attempt within about a second.
Result<QVariantMap> fetch_manifest(const QString& base, int timeout_s = 12, const std::atomic<bool>* cancel = nullptr);

// Replay protection. A signed manifest carries "issued" and "expires" at its top level, both UTC
// times written "2026-12-18T04:00:00Z". It is refused when either is missing or malformed, when it
// has expired by `now`, or when it was issued before `newest_seen` (an older manifest served again
// would withdraw a later release or hide it). The same issue time again is accepted.
Status check_times(const QVariantMap& manifest, const QDateTime& now, const QDateTime& newest_seen);
// A manifest time as written above; an invalid QDateTime for anything else.
QDateTime manifest_time(const QString& text);
// The newest issue time of an accepted manifest, kept in the data folder ("update-seen"); invalid
// when none is recorded.
QDateTime newest_seen();
// Records `issued` unless a newer one is recorded already.
void record_seen(const QDateTime& issued);
// Tests only: where the newest issue time is kept (empty: the data folder again).
void _set_seen_file_for_tests(const QString& file);

// What the about page offers, read from a manifest: the object of this platform ("windows" on
// Windows, "linux" on Linux) first, the top level where a fallback is allowed.
struct Offer {
  QString version;  // empty: no update
  QString notes;
  qint64 size = 0;
  bool mandatory = false;  // forceUpdate, or a minVersion newer than the running version
  QString url;             // absolute (resolved against the base); empty: no package
  QString sha256;
};
Offer read_offer(const QVariantMap& manifest, const QString& current, const QString& base);

// Fetches the manifest once.
class CheckThread : public QThread {
  Q_OBJECT
 public:
  explicit CheckThread(QString base = BASE(), QObject* parent = nullptr);
  // Waits for the thread after cancelling it (the owner ends it first, as for DownloadThread).
  ~CheckThread() override;
  void cancel() { _cancel = true; }

 signals:
  void ok(const QVariantMap& manifest);
  void fail(const QString& message);

 protected:
  void run() override;

 private:
  QString _base;
  std::atomic<bool> _cancel{false};
};

// Downloads the package into the update folder as "new.zip" and checks its SHA-256 (first under the
// system's proxy settings, then directly). A package that does not match is deleted.
//
// A package host is not trusted for more than the bytes the signed manifest names: the body may
// not exceed the signed size (a manifest without a size is refused), and a transfer slower than
// `min_speed` bytes a second on average over `window_s` seconds is abandoned. The package file is
// created anew in the private update folder, mode 0600, never through a link.
class DownloadThread : public QThread {
  Q_OBJECT
 public:
  struct Limits {
    long min_speed = 4096;  // bytes a second, averaged over the window
    long window_s = 30;
  };
  DownloadThread(QString url, qint64 size = 0, QString sha256 = {}, QObject* parent = nullptr);
  // Waits for the thread after cancelling it; the owner ends it first (cancel, bounded wait) and
  // never lets a running thread go (see UpdateFlow).
  ~DownloadThread() override;
  // Before start: other limits (tests).
  void set_limits(Limits limits) { _limits = limits; }
  // Any thread: ends the download soon; the thread then emits `failed` with "已取消".
  void cancel() { _cancel = true; }

 signals:
  void progress(int percent, qint64 done, qint64 total);
  void finished_ok(const QString& path);
  void failed(const QString& message);

 protected:
  void run() override;

 private:
  QString _url;
  qint64 _size;
  QString _sha256;
  Limits _limits;
  std::atomic<bool> _cancel{false};
};

}  // namespace orvane::updater
