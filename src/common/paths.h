#pragma once
// Paths on the Qt side of the program: conversions between QString and std::filesystem::path, and
// the data folder of platform/files.h as Qt code spells it ('/' separators).
//
// Threading: any thread.
#include <QString>
#include <filesystem>

namespace orvane {

std::filesystem::path path_from_qstring(const QString& path);
QString qstring_from_path(const std::filesystem::path& path);

// The data folder (data_dir(): created private, former folder copied in first).
QString app_dir();
// "profiles.json" in the data folder.
QString config_path();

}  // namespace orvane
