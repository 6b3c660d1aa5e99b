#pragma once
// Helpers shared by the store tests: a data folder under a temporary path with Chinese characters
// and a space, and whole-file reads and writes.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QString>
#include <fstream>
#include <string>

#include "store/config_store.h"
#include "support/test_env.h"
#include "support/test_support.h"

namespace orvane::test {

// LF text to CR LF text.
inline std::string crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Points APPDATA at a fresh folder, so app_dir() is <tmp>/OrvaneProxy.
class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { set_env("APPDATA", tmp.str()); }
  std::filesystem::path data_dir() const { return tmp.path() / "OrvaneProxy"; }
  std::filesystem::path profile() const { return data_dir() / "profiles.json"; }
  // Writes the profile file before a Store reads it.
  void put_profile(const std::string& bytes) {
    std::filesystem::create_directories(data_dir());
    write_bytes(profile(), bytes);
  }
  // Qt's form of the path ('/' on every system), as the store gives its own.
  QString profile_q() const { return QDir::fromNativeSeparators(QString::fromStdString(path_utf8(profile()))); }

  TempDir tmp{"store"};
};

}  // namespace orvane::test
