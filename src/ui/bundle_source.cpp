/*
 * Collects what a diagnostics bundle needs around a profile and, for the route without a window,
 * first loads that profile from the configuration file. A failed load does not stop the bundle:
 * the reason travels inside it in place of the profile.
 */
#include "ui/bundle_source.h"

#include <QDir>
#include <QStringList>
#include <QSysInfo>

#include "common/paths.h"
#include "engine/core_path.h"
#include "platform/files.h"
#include "platform/system_proxy.h"
#include "store/config_store.h"
#include "ui/main_window.h"

namespace orvane {

diagnostics::BundleInput bundle_input(const Json& profile) {
  diagnostics::BundleInput input;
  input.profile = profile;
  input.run_config_path = QDir(app_dir()).filePath(QStringLiteral("run-config.json"));
  input.app_version = APP_NAME + QLatin1Char(' ') + APP_VER;
  input.core_exe = core_file_in_use();
  input.platform =
      QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::currentCpuArchitecture() + QLatin1Char(')');
  const auto setting = read_proxy_setting();
  QStringList values;
  if (setting)
    for (const auto& [name, value] : setting->values)
      values << QString::fromStdString(name) + QLatin1Char('=') + QString::fromStdString(value);
  // A setting that was read but holds no values gives an empty string, so it stays distinct from
  // one that could not be read.
  input.system_proxy = setting ? values.join(QStringLiteral("; ")) : QStringLiteral("（无法读取）");
  return input;
}

Result<QString> write_bundle_from_files(const QString& dest) {
  Json profile = Json::object();
  const auto read = read_file(path_from_qstring(config_path()));
  // The order matters: the optional content is looked at only after the read succeeded, and
  // dereferenced only once it is known to exist. Valid JSON that is not an object, such as [],
  // counts as damaged too.
  if (!read.ok())
    profile["_unreadable"] = "无法读取配置文件：" + read.error();
  else if (!read.value())
    profile["_unreadable"] = "配置文件不存在";
  else if (std::optional<Json> parsed = parse_json(**read); parsed && parsed->is_object())
    profile = std::move(*parsed);
  else
    profile["_unreadable"] = "配置文件已损坏，无法解析";
  return diagnostics::write_bundle(dest, bundle_input(profile));
}

}  // namespace orvane
