#pragma once
// Helpers for the node tests: nodes are compared without their random id, as JSON text with the
// keys in the order the creator writes them.
#include <gtest/gtest.h>

#include <string>

#include "nodes/node.h"

namespace orvane::test {

inline bool is_new_id(const Node& n) {
  if (!n.is_object() || n.empty() || n.begin().key() != "id" || !n["id"].is_string()) return false;
  const std::string& id = n["id"].get_ref<const std::string&>();
  return id.size() == 12 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The node as compact JSON without its id; "(no id)" when the id is missing, misplaced or malformed.
inline std::string without_id(const Node& n) {
  if (!is_new_id(n)) return "(no id) " + n.dump();
  Node copy = n;
  copy.erase("id");
  return copy.dump();
}

}  // namespace orvane::test
