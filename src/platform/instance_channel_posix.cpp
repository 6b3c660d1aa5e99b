#include <system_error>

#include "platform/files.h"
#include "platform/instance_channel.h"

namespace orvane {

std::string instance_channel_name(const std::string& name, const std::string& data_dir,
                                  const std::string& runtime_dir) {
  std::error_code ec;
  if (!runtime_dir.empty() && std::filesystem::is_directory(path_from_utf8(runtime_dir), ec))
    return path_to_utf8(path_from_utf8(runtime_dir) / path_from_utf8(name));
  return path_to_utf8(path_from_utf8(data_dir) / "instance.sock");
}

}  // namespace orvane
