#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "platform/fatal_handler.h"
#include "platform/fatal_handler_internal.h"
#include "platform/system_proxy.h"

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

constexpr int EMERGENCY_SLOTS = 8;
std::atomic<EmergencyAction> g_actions[EMERGENCY_SLOTS];
static_assert(std::atomic<EmergencyAction>::is_always_lock_free);

std::atomic<FatalCallback> g_callback{nullptr};
// The thread on the fault path (0: none yet).
std::atomic<std::uintptr_t> g_fault_thread{0};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
std::atomic<bool> g_prepared{false};
// Set once the fault path has switched the proxy off: an emergency action that asks again (the
// engine's emergency stop) then costs nothing.
std::atomic<bool> g_switched_off{false};
std::terminate_handler g_previous_terminate = nullptr;

void run_emergency_actions() noexcept {
  for (auto& slot : g_actions)
    if (EmergencyAction action = slot.load()) action();
}

std::string terminate_report(const void*) { return stack_trace(2) + describe_current_exception(); }

[[noreturn]] void on_terminate() {
  detail::on_fault(&terminate_report, nullptr);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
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

bool add_emergency_action(EmergencyAction action) {
  if (!action) return false;
  for (auto& slot : g_actions)
    if (slot.load() == action) return true;
  for (auto& slot : g_actions) {
    EmergencyAction expected = nullptr;
    if (slot.compare_exchange_strong(expected, action) || expected == action) return true;
  }
  return false;
}

void remove_emergency_action(EmergencyAction action) {
  if (!action) return;
  for (auto& slot : g_actions) {
    EmergencyAction expected = action;
    slot.compare_exchange_strong(expected, nullptr);
  }
}

void emergency_proxy_off() noexcept {
  if (g_switched_off.load()) return;
  if (g_prepared.load() && detail::prepared_proxy_off()) return;
  switch_system_proxy_off();
}

bool proxy_released_on_fault() noexcept { return g_switched_off.load(); }

namespace detail {

void install_terminate_hook(FatalCallback callback) {
  g_callback.store(callback);
  prepare_fault_path();
  g_prepared.store(true);
  g_previous_terminate = std::set_terminate(on_terminate);
}

void on_fault(ReportBuilder report, const void* context) noexcept {
  const std::uintptr_t me = thread_token();
  std::uintptr_t first = 0;
  if (!g_fault_thread.compare_exchange_strong(first, me)) {
    if (first == me) return;  // a fault inside the fault path: straight to the default handling
    park_thread();            // the first thread (or the watchdog) ends the process
  }
  // Nothing up to the end of the emergency actions allocates or locks.
  arm_fatal_watchdog();
  if (!g_prepared.load() || !prepared_proxy_off()) switch_system_proxy_off();
  g_switched_off.store(true);
  run_emergency_actions();
  if (FatalCallback callback = g_callback.load()) {
    try {
      callback(report(context));
    } catch (...) {
    }
  }
  // The callback's own switch-off queued a broadcast; let it reach the other programs.
  wait_for_proxy_notifications(std::chrono::milliseconds(2500));
}

}  // namespace detail
}  // namespace orvane
