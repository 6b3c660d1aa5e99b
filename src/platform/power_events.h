#pragma once
// Sleep and resume: a call after the machine wakes up (Windows: the power broadcast to a hidden
// window; Linux: logind's PrepareForSleep signal on the system bus), and whether a network is up.
//
// Threads: `watch_resume` and the watch's destruction from any one thread; `on_resume` runs on the
// watch's own thread. `network_available` from any thread.
#include <functional>
#include <memory>
#include <string>

namespace orvane {

class ResumeWatch {
 public:
  virtual ~ResumeWatch() = default;  // stops the watch and waits for its thread
};

// Calls `on_resume` after each resume from sleep while the returned watch lives. Null when the
// platform cannot tell (no system bus), with the reason in `why` when given.
std::unique_ptr<ResumeWatch> watch_resume(std::function<void()> on_resume, std::string* why = nullptr);

// Whether a network interface other than loopback is up with an address.
bool network_available();

// Tests: hands every live watch a resume as the platform would, on the watch's own thread and
// through its own handler (Windows: the power broadcast posted to its window; Linux: logind's
// signal, as received, run in the watch's loop). Returns how many watches it reached. Any thread.
int deliver_resume_for_tests();

}  // namespace orvane
