#include <exception>
#include <typeinfo>

#include "platform/fatal_handler.h"

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace orvane {
namespace {

std::string current_type_name() {
#if defined(__GNUG__)
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (!t) return "unknown exception";
  int status = 0;
  char* demangled = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : t->name();
  std::free(demangled);
  return name;
#else
  return "exception";
#endif
}

}  // namespace

std::string describe_current_exception() {
  std::exception_ptr ex = std::current_exception();
  if (!ex) return "std::terminate called without an active exception";
  const std::string type = current_type_name();
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return type + ": " + e.what();
  } catch (...) {
    return type;
  }
}

}  // namespace orvane
