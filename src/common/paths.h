#pragma once
// Conversions between QString and std::filesystem::path on the Qt side of the program. Paths are
// UTF-8 in std::string and UTF-16 in QString; the conversion never goes through the local code
// page.
//
// Threading: any thread.
#include <QString>
#include <filesystem>

namespace orvane {

std::filesystem::path path_from_qstring(const QString& path);
QString qstring_from_path(const std::filesystem::path& path);

}  // namespace orvane
