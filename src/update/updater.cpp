#include "update/updater.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "net/http_client.h"
#include "platform/files.h"
#include "platform/script_launch.h"
#include "update/signing.h"

#ifndef ORVANE_UPDATE_BASE
#define ORVANE_UPDATE_BASE "https://update.orvane-proxy.example/"
#endif
#ifndef ORVANE_UPDATE_PUBLIC_KEY
#define ORVANE_UPDATE_PUBLIC_KEY ""
#endif

namespace orvane::updater {

namespace {

QMutex g_key_mutex;
QString g_test_key;  // guarded by g_key_mutex

QMutex g_seen_mutex;
QString g_seen_file;  // guarded by g_seen_mutex; empty: the data folder's

std::filesystem::path fs_path(const QString& path) { return std::filesystem::path(path.toStdU16String()); }

bool https(const QString& url) { return url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive); }

net::Request update_request(const QString& url, bool system_proxy) {
  net::Request req;
  req.url = url.toStdString();
  req.user_agent = UA;
  req.headers = {"Cache-Control: no-cache"};
  req.system_proxy = system_proxy;
  req.follow_redirects = true;
  req.https_only = true;
  return req;
}

// One attempt: manifest, signature, check, JSON.
Result<QVariantMap> fetch_once(const QString& url, int timeout_s, bool system_proxy, const QString& key,
                               const std::atomic<bool>* cancel) {
  net::Request req = update_request(url, system_proxy);
  req.timeout_ms = timeout_s * 1000L;
  req.max_body = 1u << 20;
  req.cancel = cancel;
  auto manifest = net::perform(req);
  if (!manifest) return Error{manifest.error()};
  if (manifest->status < 200 || manifest->status > 299) return fail("HTTP Error " + std::to_string(manifest->status));
  req.url = QString(url + QStringLiteral(".sig")).toStdString();
  req.max_body = 4096;
  auto sig = net::perform(req);
  if (!sig) return Error{sig.error()};
  if (sig->status == 404) return fail("更新清单没有签名，已拒绝");
  if (sig->status < 200 || sig->status > 299) return fail("HTTP Error " + std::to_string(sig->status));
  if (!signing::verify(manifest->body, sig->body, key.toStdString())) return fail("更新清单签名无效，已拒绝");
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(manifest->body), &error);
  if (error.error != QJsonParseError::NoError)
    return fail("更新清单不是有效的 JSON：" + error.errorString().toStdString());
  return doc.isObject() ? doc.object().toVariantMap() : QVariantMap();
}

QString text_of(const QVariantMap& map, const char* key) {
  const QVariant v = map.value(QLatin1String(key));
  return v.userType() == QMetaType::QString ? v.toString().trimmed() : QString();
}

}  // namespace

QString BASE() { return QStringLiteral(ORVANE_UPDATE_BASE); }

QString base_url(const Json& settings) {
  QString base = BASE();
  if (settings.is_object()) {
    const auto it = settings.find("update_base");
    if (it != settings.end() && it->is_string() && !it->get<std::string>().empty())
      base = QString::fromStdString(it->get<std::string>());
  }
  if (!base.endsWith(QLatin1Char('/'))) base += QLatin1Char('/');
  return base;
}

QString manifest_url(const QString& base) { return base + QStringLiteral("latest.json"); }

QString package_url(const QString& url, const QString& base) {
  if (url.isEmpty() || url.startsWith(QLatin1String("http"))) return url;
  return base + url;
}

QString public_key() {
  QMutexLocker lock(&g_key_mutex);
  return g_test_key.isEmpty() ? QStringLiteral(ORVANE_UPDATE_PUBLIC_KEY) : g_test_key;
}

bool updates_available() { return signing::valid_public_key(public_key().toStdString()); }

void _set_public_key_for_tests(const QString& key) {
  QMutexLocker lock(&g_key_mutex);
  g_test_key = key;
}

std::array<int, 3> ver_tuple(const QString& version) {
  std::array<int, 3> out{0, 0, 0};
  const QStringList pieces = version.split(QLatin1Char('.'));
  for (int i = 0; i < 3 && i < pieces.size(); ++i) {
    QString digits;
    for (const QChar c : pieces[i])
      if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits += c;
    bool ok = false;
    const int n = digits.left(9).toInt(&ok);
    out[static_cast<size_t>(i)] = ok ? n : 0;
  }
  return out;
}

namespace {

// The check runs on a worker thread, so these are plain character tests, not regular expressions:
// a match leaves per-thread state in Qt whose clean-up, under the Windows (MinGW) runtime, runs
// after the thread's storage has been freed. That broke the end of the thread and, through it, the
// end of the process.
bool has_ascii_digit(const QString& text) {
  return std::any_of(text.begin(), text.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

// "YYYY-MM-DDTHH:MM:SSZ" exactly, ASCII digits where the form has them.
bool utc_stamp_form(const QString& text) {
  static constexpr char form[] = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != static_cast<decltype(text.size())>(sizeof form - 1)) return false;
  const char* expected = form;
  for (const QChar c : text) {
    const char f = *expected++;
    if (f == 'd' ? c < QLatin1Char('0') || c > QLatin1Char('9') : c != QLatin1Char(f)) return false;
  }
  return true;
}

}  // namespace

bool is_newer(const QString& candidate, const QString& current) {
  if (!has_ascii_digit(candidate) || !has_ascii_digit(current)) return false;
  return ver_tuple(candidate) > ver_tuple(current);
}

QString update_dir() { return QDir(QDir::tempPath()).filePath(QString::fromStdString(update_folder_name())); }

Status prepare_update_dir() {
  const Status ready = ensure_private_dir(fs_path(update_dir()));
  if (!ready) return fail("更新文件夹不安全，已中止：" + ready.error());
  return {};
}

QString app_dir() { return QCoreApplication::applicationDirPath(); }

QString sha256_file(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  QByteArray block;
  while (!file.atEnd()) {
    block = file.read(1 << 20);
    if (block.isEmpty() && file.error() != QFileDevice::NoError) return {};
    hash.addData(block);
  }
  return QString::fromLatin1(hash.result().toHex());
}

Status verify_package(const QString& path, const QString& sha256) {
  if (Status dir = prepare_update_dir(); !dir) return dir;
  auto file = PrivateFile::open_read(fs_path(path));
  if (!file) return fail("无法读取安装包：" + file.error());
  QCryptographicHash hash(QCryptographicHash::Sha256);
  std::vector<char> block(1 << 20);
  for (;;) {
    auto n = file->read(block.data(), block.size());
    if (!n) return fail("无法读取安装包：" + n.error());
    if (*n == 0) break;
    hash.addData(QByteArray::fromRawData(block.data(), static_cast<int>(*n)));
  }
  const QString digest = QString::fromLatin1(hash.result().toHex());
  if (sha256.trimmed().isEmpty() || digest.compare(sha256.trimmed(), Qt::CaseInsensitive) != 0)
    return fail("安装包校验失败（SHA256 不一致），已中止");
  return {};
}

QDateTime manifest_time(const QString& text) {
  if (!utc_stamp_form(text)) return {};
  QDateTime t = QDateTime::fromString(text, Qt::ISODate);
  return t.isValid() ? t.toUTC() : QDateTime();
}

Status check_times(const QVariantMap& manifest, const QDateTime& now, const QDateTime& newest) {
  const QDateTime issued = manifest_time(text_of(manifest, "issued"));
  const QDateTime expires = manifest_time(text_of(manifest, "expires"));
  if (!issued.isValid() || !expires.isValid()) return fail("更新清单没有有效的签发和过期时间，已拒绝");
  if (now >= expires)
    return fail("更新清单已过期（" + text_of(manifest, "expires").toStdString() + "），请检查系统时间或稍后再试");
  if (newest.isValid() && issued < newest)
    return fail("更新清单早于已见过的清单（" + newest.toString(Qt::ISODate).toStdString() + "），可能是重放，已拒绝");
  return {};
}

namespace {

std::filesystem::path seen_file() {
  QMutexLocker lock(&g_seen_mutex);
  return g_seen_file.isEmpty() ? data_dir() / "update-seen" : fs_path(g_seen_file);
}

}  // namespace

QDateTime newest_seen() {
  const auto text = read_regular_file(seen_file(), 64);
  if (!text || !text->has_value()) return {};
  return manifest_time(QString::fromStdString(**text).trimmed());
}

void record_seen(const QDateTime& issued) {
  static QMutex mutex;  // one read-compare-write at a time
  QMutexLocker lock(&mutex);
  if (!issued.isValid()) return;
  const QDateTime newest = newest_seen();
  if (newest.isValid() && newest >= issued) return;
  (void)replace_file(seen_file(), issued.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")).toStdString() + "\n");
}

void _set_seen_file_for_tests(const QString& file) {
  QMutexLocker lock(&g_seen_mutex);
  g_seen_file = file;
}

QString human_error(const QString& error) {
  const QString t = error.toLower();
  if (t.contains(QLatin1String("timed out")) || t.contains(QLatin1String("timeout")))
    return QStringLiteral("连接超时，请检查网络后重试");
  // libcurl words a refused connection "Couldn't connect to server".
  if (t.contains(QLatin1String("refused")) || t.contains(QLatin1String("couldn't connect to server")))
    return QStringLiteral("连接被拒绝");
  if (t.contains(QLatin1String("name or service not known")) || t.contains(QLatin1String("getaddrinfo")) ||
      t.contains(QLatin1String("name resolution")) || t.contains(QLatin1String("could not resolve")))
    return QStringLiteral("无法解析服务器地址");
  return QStringLiteral("检查更新失败：") + error;
}

Result<QVariantMap> fetch_manifest(const QString& base, int timeout_s, const std::atomic<bool>* cancel) {
  const QString url = manifest_url(base);
  if (!https(url)) return fail("更新地址必须使用 HTTPS");
  const QString key = public_key();
  if (!signing::valid_public_key(key.toStdString())) return fail("此版本不提供在线更新");
  Result<QVariantMap> last = fail("");
  for (const bool system_proxy : {true, false}) {
    last = fetch_once(url, timeout_s, system_proxy, key, cancel);
    // An old or expired manifest fails this attempt like any other fault: the next may be current.
    if (last)
      if (Status fresh = check_times(*last, QDateTime::currentDateTimeUtc(), newest_seen()); !fresh)
        last = Error{fresh.error()};
    if (last) {
      record_seen(manifest_time(text_of(*last, "issued")));
      break;
    }
    if (cancel && cancel->load()) break;
  }
  return last;
}

Offer read_offer(const QVariantMap& manifest, const QString& current, const QString& base) {
  const QVariantMap top = manifest;
  const QVariant platform_value = manifest.value(QLatin1String(host_platform()));
  const QVariantMap entry =
      platform_value.userType() == QMetaType::QVariantMap ? platform_value.toMap() : QVariantMap();
  Offer offer;
  offer.version = text_of(entry, "version");
  if (offer.version.isEmpty()) offer.version = text_of(top, "version");
  offer.notes = text_of(entry, "releaseNotes");
  if (offer.notes.isEmpty()) offer.notes = text_of(top, "releaseNotes");
  const QVariant size = entry.value(QStringLiteral("size"));
  const int size_type = size.userType();
  if ((size_type == QMetaType::Double || size_type == QMetaType::LongLong || size_type == QMetaType::Int ||
       size_type == QMetaType::ULongLong) &&
      size.toDouble() > 0)
    offer.size = static_cast<qint64>(size.toDouble());
  QString min_version = text_of(entry, "minVersion");
  if (min_version.isEmpty()) min_version = text_of(top, "minVersion");
  const auto flag = [](const QVariantMap& m) {
    const QVariant v = m.value(QStringLiteral("forceUpdate"));
    return v.userType() == QMetaType::Bool && v.toBool();
  };
  offer.mandatory = flag(entry) || flag(top) || (!min_version.isEmpty() && is_newer(min_version, current));
  offer.url = package_url(text_of(entry, "url"), base);
  offer.sha256 = text_of(entry, "sha256");
  return offer;
}

// ---------------------------------------------------------------------------------------------

CheckThread::CheckThread(QString base, QObject* parent) : QThread(parent), _base(std::move(base)) {}

CheckThread::~CheckThread() {
  _cancel = true;
  wait();
}

void CheckThread::run() {
  auto manifest = fetch_manifest(_base, 12, &_cancel);
  if (manifest)
    emit ok(*manifest);
  else
    emit fail(human_error(QString::fromStdString(manifest.error())));
}

DownloadThread::DownloadThread(QString url, qint64 size, QString sha256, QObject* parent)
    : QThread(parent), _url(std::move(url)), _size(size), _sha256(sha256.trimmed()) {}

DownloadThread::~DownloadThread() {
  _cancel = true;
  wait();
}

void DownloadThread::run() {
  if (!https(_url)) {
    emit failed(QStringLiteral("下载地址必须使用 HTTPS，已拒绝"));
    return;
  }
  if (_size <= 0) {
    emit failed(QStringLiteral("更新清单没有给出安装包大小，已拒绝"));
    return;
  }
  if (const Status dir = prepare_update_dir(); !dir) {
    emit failed(QString::fromStdString(dir.error()));
    return;
  }
  const QString path = QDir(update_dir()).filePath(QStringLiteral("new.zip"));
  Result<net::Download> got = fail("");
  net::FailureKind kind = net::FailureKind::none;
  for (const bool system_proxy : {true, false}) {
    // Each attempt starts with a new empty file, never reached through a link.
    auto file = PrivateFile::create(fs_path(path));
    if (!file) {
      got = fail("无法写入安装包文件：" + file.error());
      continue;
    }
    net::Request req = update_request(_url, system_proxy);
    req.timeout_ms = 0;  // no limit on the whole transfer: the minimum speed ends a dead one
    req.connect_timeout_ms = 30000;
    req.stall_timeout_ms = 30000;
    req.min_speed = _limits.min_speed;
    req.min_speed_window_s = _limits.window_s;
    req.max_body = static_cast<std::size_t>(_size);
    req.cancel = &_cancel;
    int last_percent = -1;
    const net::WriteFn write = [&file](const char* data, std::size_t n) {
      return static_cast<bool>(file->write(std::string_view(data, n)));
    };
    got = net::download_to(
        req, write,
        [&](const net::DownloadProgress& p) {
          const qint64 total = p.total >= 0 ? p.total : _size;
          if (total <= 0) return;
          const int percent = static_cast<int>(std::min<qint64>(99, static_cast<qint64>(p.done) * 100 / total));
          if (percent == last_percent) return;
          last_percent = percent;
          emit progress(percent, static_cast<qint64>(p.done), total);
        },
        &kind);
    if (const Status closed = file->close(); got && !closed) got = fail("无法写入安装包文件：" + closed.error());
    if (got || _cancel) break;
  }
  if (!got) {
    QFile::remove(path);  // a partial package is of no use
    emit failed(kind == net::FailureKind::too_large ? QStringLiteral("安装包大于更新清单给出的大小，已中止")
                                                    : human_error(QString::fromStdString(got.error())));
    return;
  }
  if (_sha256.isEmpty() || QString::fromStdString(got->sha256).compare(_sha256, Qt::CaseInsensitive) != 0) {
    QFile::remove(path);
    emit failed(QStringLiteral("安装包校验失败（SHA256 不一致），已中止"));
    return;
  }
  const auto bytes = static_cast<qint64>(got->bytes);
  emit progress(100, bytes, bytes);
  emit finished_ok(path);
}

}  // namespace orvane::updater
