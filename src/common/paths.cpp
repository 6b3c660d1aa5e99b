#include "common/paths.h"

#include <QDir>
#include <string>

#include "platform/files.h"

namespace orvane {

std::filesystem::path path_from_qstring(const QString& path) {
  const QByteArray utf8 = path.toUtf8();
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.constData()), static_cast<std::size_t>(utf8.size())));
}

QString qstring_from_path(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return QString::fromUtf8(reinterpret_cast<const char*>(utf8.data()), static_cast<qsizetype>(utf8.size()));
}

QString app_dir() { return QDir::cleanPath(qstring_from_path(data_dir())); }

}  // namespace orvane
