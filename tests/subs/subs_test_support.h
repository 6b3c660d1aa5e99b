#pragma once
// Checks shared by the subscription tests.
#include <gtest/gtest.h>

#include <QDir>
#include <QStringList>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orvane::test {

// Temporary cores still running: processes whose command line names an "ov_sub_" file.
inline int temp_cores_running() {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find("ov_sub_") != std::string::npos) ++count;
  }
  return count;
}

inline void expect_no_temp_core_left() {
  const QStringList files = QDir(QDir::tempPath()).entryList({QStringLiteral("ov_sub_*")}, QDir::Files);
  EXPECT_TRUE(files.isEmpty()) << files.join(QStringLiteral(", ")).toStdString();
  EXPECT_EQ(temp_cores_running(), 0);
}

}  // namespace orvane::test
