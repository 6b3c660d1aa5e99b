#include "store/data_folder.h"

#include <QDir>

#include "common/paths.h"
#include "platform/files.h"

namespace orvane {

QString app_dir() { return QDir::cleanPath(qstring_from_path(data_dir())); }

QString config_path() { return app_dir() + QStringLiteral("/profiles.json"); }

}  // namespace orvane
