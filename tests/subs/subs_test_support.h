#pragma once
// Checks shared by the subscription tests.
#include <gtest/gtest.h>

#include <QDir>
#include <QStringList>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine_run/engine_fixture.h"

namespace orvane::test {

// Temporary cores of this test process still running: processes whose command line names an
// "ov_sub_" file in this process's private temporary folder (tests of other processes may run
// their own at the same time). On Windows: the cores this process started that still run (the
// subscription tests end their main core before they look).
inline int temp_cores_running() {
#ifdef _WIN32
  return own_cores_running();
#else
  const std::string mine = QString(QDir::tempPath() + QStringLiteral("/ov_sub_")).toStdString();
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(mine) != std::string::npos) ++count;
  }
  return count;
#endif
}

inline void expect_no_temp_core_left() {
  const QStringList files = QDir(QDir::tempPath()).entryList({QStringLiteral("ov_sub_*")}, QDir::Files);
  EXPECT_TRUE(files.isEmpty()) << files.join(QStringLiteral(", ")).toStdString();
  EXPECT_EQ(temp_cores_running(), 0);
}

}  // namespace orvane::test
