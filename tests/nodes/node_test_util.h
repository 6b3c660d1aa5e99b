#pragma once
// Helpers for the node tests: nodes are compared without their random id, as JSON text with the
// keys in the order the creator writes them.
#include <gtest/gtest.h>

#include <QByteArray>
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

// Text in base64, in whichever form a subscription or share link writes it.
inline std::string b64(const std::string& s, QByteArray::Base64Options opts = QByteArray::Base64Encoding) {
  const QByteArray b = QByteArray(s.data(), static_cast<int>(s.size())).toBase64(opts);
  return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

}  // namespace orvane::test
