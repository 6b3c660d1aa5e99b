/*
 * Cuts short identifiers from random UUIDs.
 */
#include "nodes/node_id.h"

#include <QUuid>

namespace orvane::nodes::detail {

std::string _new_id() {
  // The UUID's fixed version digit is the thirteenth, just past this cut.
  const QByteArray hex = QUuid::createUuid().toRfc4122().toHex();
  return std::string(hex.constData(), 12);
}

}  // namespace orvane::nodes::detail
