#include "common/paths.h"

#include <QDir>

#include "platform/files.h"

namespace orvane {

std::filesystem::path path_from_qstring(const QString& path) { return path_from_utf8(path.toStdString()); }

QString qstring_from_path(const std::filesystem::path& path) { return QString::fromStdString(path_to_utf8(path)); }

QString app_dir() { return QDir::cleanPath(qstring_from_path(data_dir())); }

QString config_path() { return app_dir() + QStringLiteral("/profiles.json"); }

}  // namespace orvane
