#pragma once
// A Windows handle, closed when it goes out of scope. Module-internal to the platform layer.
#include <windows.h>

namespace orvane::win {

class Handle {
 public:
  explicit Handle(HANDLE h) : _h(h) {}
  ~Handle() {
    if (valid()) CloseHandle(_h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return _h; }
  bool valid() const { return _h != INVALID_HANDLE_VALUE && _h != nullptr; }
  // Closes now; the error of closing, or 0.
  DWORD close() {
    const HANDLE h = _h;
    _h = INVALID_HANDLE_VALUE;
    return CloseHandle(h) ? 0 : GetLastError();
  }

 private:
  HANDLE _h;
};

}  // namespace orvane::win
