#pragma once
// Unpacking a downloaded core archive (zip or tar.gz): only the core executable and its companion
// libraries come out, flat into one folder. An archive that tries to reach outside (an absolute
// path, a ".." part), carries a link or a device, holds more than one core, or whose files go
// past the size cap is refused as a whole.
//
// Threading: any thread; no state.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace orvane::coremgr {

struct UnpackLimits {
  std::uint64_t max_file = 256ull << 20;   // one file
  std::uint64_t max_total = 512ull << 20;  // everything written
};

// Whether a file of the archive goes with the core (libraries it loads from its own folder, such
// as "libcronet.dll" of the Windows releases).
bool is_companion_file(const std::string& name);

// Writes the core `exe_name` (matched ignoring case, in any folder of the archive), as its name
// followed by `suffix`, and the companion files from the same folder under their own names into
// `dest` (which must exist), and returns the paths written. On failure, what was written is
// removed again.
Result<std::vector<std::filesystem::path>> unpack_core(const std::filesystem::path& archive,
                                                       const std::filesystem::path& dest, const std::string& exe_name,
                                                       const UnpackLimits& limits = {}, const std::string& suffix = {});

}  // namespace orvane::coremgr
