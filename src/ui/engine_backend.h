#pragma once
// The connection control's backend for the real program: the core supervisor and the controller
// client. UI thread creates it; see core_backend.h for the threads of each call.
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ui/core_backend.h"

namespace orvane {

// The backend of the window; the supervisor's messages go to the event log as INFO entries.
std::shared_ptr<CoreBackend> make_core_backend();

// The real core supervisor (data folder: app_dir(); resource folder: the executable's own when
// empty) with the controller client. `log` receives the supervisor's messages on any thread.
std::shared_ptr<CoreBackend> make_engine_backend(std::function<void(const std::string&)> log,
                                                 const std::filesystem::path& resource_dir = {});

// The version line of the core executable: "sing-box " and the first line of `version` output
// without its "sing-box version " prefix; empty when the run fails (no core there), times out
// (10 s) or prints nothing. Blocks; never on the UI thread.
std::string query_core_version(const QString& core_exe);

}  // namespace orvane
