// Any bytes as a .srs file: the reader gives a rule set or an error, never a crash. A rule set it
// accepts is written back; the payload read again must give the same payload (the round trip the
// compiler relies on). The first byte picks which payload decoder to feed directly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rules/rule_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto decoded = orvane::decode_rule_set(bytes, &error);
  if (!decoded && size > 1) decoded = orvane::decode_rule_set_payload(bytes.substr(1), 1 + data[0] % 3, &error);
  if (!decoded) return 0;
  const auto payload = orvane::encode_rule_set_payload(*decoded, &error);
  if (!payload) return 0;
  const auto again = orvane::decode_rule_set_payload(*payload, decoded->version, &error);
  if (!again) std::abort();
  const auto payload_again = orvane::encode_rule_set_payload(*again, &error);
  if (!payload_again || *payload_again != *payload) std::abort();
  return 0;
}
