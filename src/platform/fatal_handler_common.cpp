#include <exception>
#include <typeinfo>

#include <atomic>
#include <cstdlib>

#include "platform/fatal_handler.h"
#include "platform/fatal_handler_internal.h"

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

namespace detail {
namespace {

std::atomic<FatalCallback> g_callback{nullptr};
std::atomic_flag g_reported = ATOMIC_FLAG_INIT;
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  try {
    report_fatal_once(stack_trace(1) + describe_current_exception());
  } catch (...) {
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

void install_terminate_hook(FatalCallback callback) {
  g_callback.store(callback);
  g_previous_terminate = std::set_terminate(on_terminate);
}

void report_fatal_once(const std::string& report) {
  if (g_reported.test_and_set()) return;
  arm_fatal_watchdog();
  if (FatalCallback cb = g_callback.load()) cb(report);
}

}  // namespace detail
}  // namespace orvane
