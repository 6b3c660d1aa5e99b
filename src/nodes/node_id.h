#pragma once
#include <string>

namespace orvane::nodes::detail {

// A fresh identifier for a node or subscription: 12 lowercase hexadecimal characters taken
// from a random UUID. Any thread.
std::string _new_id();

}  // namespace orvane::nodes::detail
