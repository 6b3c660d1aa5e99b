#pragma once
// Helpers for the node tests: nodes are compared without their random id, as JSON text with the
// keys in the order the creator writes them.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "nodes/node.h"

namespace orvane::test {

inline bool is_new_id(const Node& n) {
  static const std::regex id_re("^[0-9a-f]{12}$");
  return n.is_object() && !n.empty() && n.begin().key() == "id" && n["id"].is_string() &&
         std::regex_match(n["id"].get<std::string>(), id_re);
}

// The node as compact JSON without its id; "(no id)" when the id is missing, misplaced or malformed.
inline std::string without_id(const Node& n) {
  if (!is_new_id(n)) return "(no id) " + n.dump();
  Node copy = n;
  copy.erase("id");
  return copy.dump();
}

}  // namespace orvane::test
