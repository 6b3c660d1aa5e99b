#include "platform/instance_channel.h"

namespace orvane {

std::string instance_channel_name(const std::string& name, const std::string& /*data_dir*/,
                                  const std::string& /*runtime_dir*/) {
  // A named pipe: the listener's per-user access option closes it to other users.
  return name;
}

}  // namespace orvane
