#pragma once
#include <stdexcept>
#include <string>

namespace orvane {

// A configuration that cannot be built or written: a port or count that is not a whole number, a
// configuration file that cannot be replaced. The message is the Chinese text the core start shows.
class ConfigError : public std::runtime_error {
 public:
  explicit ConfigError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace orvane
