#pragma once
// What the file-system tests need from the platform-specific test file.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.h"

namespace orvane::test {

// Sets an environment variable of this process to UTF-8 text, as the platform's own calls see it.
void set_env_utf8(const char* name, const std::string& value);

// The file's content as the platform layer reads it; a failed read fails the test and shows in
// the text.
inline std::string content(const std::filesystem::path& file) {
  const Result<std::optional<std::string>> read = read_file(file);
  EXPECT_TRUE(read.ok()) << read.error();
  if (!read.ok()) return "<" + read.error() + ">";
  return read->has_value() ? **read : std::string("<missing>");
}

}  // namespace orvane::test
