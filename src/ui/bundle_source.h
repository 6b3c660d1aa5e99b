#pragma once
// What the diagnostics bundle is made of, gathered alike by the logs page and by the program's
// "--diagnostics FILE.zip", which opens no window. Any thread that does not hold the profile store
// (the store's owner thread passes its profile in).
#include <QString>

#include "common/json.h"
#include "common/result.h"
#include "log/diagnostics.h"

namespace orvane {

// The bundle's input for `profile`: the generated configuration in the data folder, the versions
// (the core's is asked when the bundle is written, "未找到核心" without one), the platform and the
// system proxy in effect.
diagnostics::BundleInput bundle_input(const Json& profile);

// Writes the bundle to `dest` from the files alone, for when the window does not start: the profile
// as it is on disk, read and never repaired or saved. The error text is for the user.
Result<QString> write_bundle_from_files(const QString& dest);

}  // namespace orvane
