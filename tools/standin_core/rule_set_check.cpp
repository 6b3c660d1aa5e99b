/*
 * Reads a rule-set file whole, hands the bytes to the source parser or the decoder, and returns
 * the first fault as text.
 */
#include "rule_set_check.h"

#include <fstream>
#include <iterator>

#include "rules/rule_set.h"

namespace orvane::standin {

std::string rule_set_fault(const std::filesystem::path& file, const std::string& shown, const std::string& format) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "open " + shown + ": no such file or directory";
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  // Each format other than "source" goes to the decoder, so a misspelt name is decoded too.
  if (format == "source") return parse_rule_set_source(data, &error) ? std::string() : error;
  const auto set = decode_rule_set(data, &error);  // versions up to 4, as the 1.13 reader
  if (!set) return error;
  if (set->version == 0) return "unknown rule-set version: 0";
  return {};
}

}  // namespace orvane::standin
