#pragma once
// What the file-system tests need from the platform-specific test file.
#include <string>

namespace orvane::test {

// Sets an environment variable of this process to UTF-8 text, as the platform's own calls see it.
void set_env_utf8(const char* name, const std::string& value);

}  // namespace orvane::test
