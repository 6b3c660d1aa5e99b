#pragma once
// The rules every archive reader of the core manager applies alike. A reader walks its archive and
// hands each entry to a CoreUnpacker (its path, its kind, the size it declares, then its data);
// the unpacker decides what is refused, what is written and what is skipped, and in the end checks
// that exactly one core came out. Any refusal removes everything written so far: nothing is left.
//
// Threading: one unpacker per archive, on one thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "coremgr/core_archive.h"

namespace orvane::coremgr {

class CoreUnpacker {
 public:
  enum class Kind { file, dir, link, special };

  CoreUnpacker(std::filesystem::path dest, std::string exe_name, UnpackLimits limits, std::string suffix);
  // Whatever was written and not handed out by finish() is removed.
  ~CoreUnpacker();
  CoreUnpacker(const CoreUnpacker&) = delete;
  CoreUnpacker& operator=(const CoreUnpacker&) = delete;

  // The next entry. True: its data follows through write(); false: skip it unread. An error
  // refuses the whole archive.
  Result<bool> begin(const std::string& path, Kind kind, std::optional<std::uint64_t> declared_size);
  // Data of the entry begun last, placed at `offset` (a sparse entry's gaps stay zeros).
  Status write(const void* data, std::size_t size, std::uint64_t offset);
  // The entry begun last is complete.
  Status end_entry();
  // After the last entry: the core (exactly one) and the companions of its folder go into `dest`.
  Result<std::vector<std::filesystem::path>> finish();

  // Refuses the archive for a reason of the reader's (a damaged archive): everything written goes.
  Error refuse(const std::string& message);

 private:
  struct Extracted {
    std::string folder;  // the folder inside the archive
    std::string name;    // the file name
    std::filesystem::path temp;
    bool exe = false;
  };

  std::filesystem::path _dest;
  std::string _exe_name;
  std::string _wanted;  // _exe_name in lower case
  UnpackLimits _limits;
  std::string _suffix;
  std::vector<Extracted> _files;
  std::ofstream _out;
  std::string _path;  // of the entry being written
  std::uint64_t _written = 0;
  std::uint64_t _total = 0;
  int _count = 0;
};

// The readers, one per format; each feeds `unpacker` and returns its result.
Result<std::vector<std::filesystem::path>> unpack_zip(const std::filesystem::path& archive, CoreUnpacker& unpacker);
Result<std::vector<std::filesystem::path>> unpack_tar_gz(const std::filesystem::path& archive, CoreUnpacker& unpacker);

}  // namespace orvane::coremgr
