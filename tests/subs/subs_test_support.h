/*
 * Checks that a test left no "ov_sub_" file in the temporary folder and no temporary core running,
 * and names any leftover files on failure.
 */
#pragma once
// Checks shared by the subscription tests.
#include <gtest/gtest.h>

#include <QDir>
#include <QStringList>

#include <string>

#include "engine_run/engine_fixture.h"

namespace orvane::test {

inline void expect_no_temp_core_left() {
  const QStringList files = QDir(QDir::tempPath()).entryList({QStringLiteral("ov_sub_*")}, QDir::Files);
  EXPECT_TRUE(files.isEmpty()) << files.join(QStringLiteral(", ")).toStdString();
  EXPECT_EQ(temp_cores_running(), 0);
}

}  // namespace orvane::test
