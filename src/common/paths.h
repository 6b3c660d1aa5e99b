#pragma once
// Conversions between QString and std::filesystem::path on the Qt side of the program, and the
// data folder as the Qt side spells it. Paths are UTF-8 in std::string and UTF-16 in QString; the
// conversion never goes through the local code page.
//
// Threading: any thread.
#include <QString>
#include <filesystem>

namespace orvane {

std::filesystem::path path_from_qstring(const QString& path);
QString qstring_from_path(const std::filesystem::path& path);

// The per-user data folder that holds the profile, the logs and the generated core configuration,
// with '/' separators: the platform layer's data_dir() (where it is, created private, the former
// folder's files copied in first).
QString app_dir();

}  // namespace orvane
