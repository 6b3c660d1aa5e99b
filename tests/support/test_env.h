#pragma once
// Environment variables of the test process (and so of every child it starts) from UTF-8 text, on
// both systems: the C library's narrow calls on Windows would take the ANSI code page.
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <QString>
#endif

namespace orvane::test {

inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  _wputenv_s(QString::fromUtf8(name).toStdWString().c_str(), QString::fromStdString(value).toStdWString().c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  _wputenv_s(QString::fromUtf8(name).toStdWString().c_str(), L"");
#else
  ::unsetenv(name);
#endif
}

}  // namespace orvane::test
