#pragma once
// The data folder as the Qt side of the program spells it ('/' separators): the per-user folder of
// the platform layer (data_dir(): created private, former folder copied in first) that holds the
// profile, the logs and the generated core configuration.
//
// Threading: any thread.
#include <QString>

namespace orvane {

// The data folder.
QString app_dir();
// "profiles.json" in the data folder.
QString config_path();

}  // namespace orvane
