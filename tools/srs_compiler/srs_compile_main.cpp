// orvane-srs-compile: builds binary rule sets (.srs) from their JSON source, and turns .srs files
// back into JSON for inspection.
//
//   orvane-srs-compile [--version N] [-o OUT.srs] SOURCE.json
//   orvane-srs-compile --decode [-o OUT.json] FILE.srs
//
// Compiling writes the version the source declares, lowered to the oldest version that can hold
// the rules (4 -> 3 without interface-address items, 3 -> 2 without network-type items), so a
// domain or IP source of version 2 or later gives version 2; --version forces a version. Without
// -o the output is SOURCE with ".json" replaced by ".srs" (compile) or standard output (decode).
// The output file is replaced atomically. Exit code 0 on success, 1 on a failure, 2 on bad usage.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "rules/rule_set.h"
#include "tool_main.h"

namespace {

namespace fs = std::filesystem;

int _usage() {
  std::cerr << "usage: orvane-srs-compile [--version N] [-o OUT.srs] SOURCE.json\n"
               "       orvane-srs-compile --decode [-o OUT.json] FILE.srs\n";
  return 2;
}

int _fail(const std::string& text) {
  std::cerr << "orvane-srs-compile: " << text << '\n';
  return 1;
}

std::optional<std::string> _read_file(const fs::path& path, std::string& error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "open " + orvane::path_to_utf8(path) + ": cannot read";
    return std::nullopt;
  }
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool _write_file(const fs::path& path, const std::string& bytes, std::string& error) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.flush();
    if (!f) {
      error = "write " + orvane::path_to_utf8(tmp) + ": failed";
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    error = "replace " + orvane::path_to_utf8(path) + ": failed";
    return false;
  }
  return true;
}

bool _uses_network_type(const orvane::RuleSetRule& rule) {
  if (rule.logical) {
    for (const auto& sub : rule.rules) {
      if (_uses_network_type(sub)) return true;
    }
    return false;
  }
  return !rule.items.network_type.empty() || rule.items.network_is_expensive || rule.items.network_is_constrained;
}

bool _uses_interface_address(const orvane::RuleSetRule& rule) {
  if (rule.logical) {
    for (const auto& sub : rule.rules) {
      if (_uses_interface_address(sub)) return true;
    }
    return false;
  }
  return !rule.items.network_interface_address.empty() || !rule.items.default_interface_address.empty();
}

// The oldest version at or below the declared one that still holds every rule.
int _downgraded_version(const orvane::RuleSet& rs) {
  int version = rs.version;
  auto any = [&](bool (*uses)(const orvane::RuleSetRule&)) {
    for (const auto& rule : rs.rules) {
      if (uses(rule)) return true;
    }
    return false;
  };
  if (version == 4 && !any(_uses_interface_address)) version = 3;
  if (version == 3 && !any(_uses_network_type)) version = 2;
  return version;
}

}  // namespace

int main(int argc, char** argv) {
  bool decode = false;
  std::optional<int> forced_version;
  std::optional<fs::path> output;
  std::optional<fs::path> input;
  const std::vector<std::string> args = orvane::tools::tool_arguments(argc, argv);
  const std::size_t count = args.size();
  for (std::size_t i = 1; i < count; ++i) {
    const std::string& arg = args[i];
    if (arg == "--decode" || arg == "-d") {
      decode = true;
    } else if ((arg == "-o" || arg == "--output") && i + 1 < count) {
      output = orvane::path_from_utf8(args[++i]);
    } else if (arg == "--version" && i + 1 < count) {
      const std::string& v = args[++i];
      if (v.size() != 1 || v[0] < '1' || v[0] > '0' + orvane::kRuleSetVersionMax) return _usage();
      forced_version = v[0] - '0';
    } else if (arg == "-h" || arg == "--help") {
      _usage();
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      return _usage();
    } else if (!input) {
      input = orvane::path_from_utf8(arg);
    } else {
      return _usage();
    }
  }
  if (!input || (decode && forced_version)) return _usage();

  std::string error;
  const auto bytes = _read_file(*input, error);
  if (!bytes) return _fail(error);

  if (decode) {
    const auto rs = orvane::decode_rule_set(*bytes, &error);
    if (!rs) return _fail(orvane::path_to_utf8(*input) + ": " + error);
    const std::string text =
        orvane::rule_set_to_json(*rs).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    if (!output) {
      std::cout << text;
      return std::cout.good() ? 0 : 1;
    }
    return _write_file(*output, text, error) ? 0 : _fail(error);
  }

  auto rs = orvane::parse_rule_set_source(*bytes, &error);
  if (!rs) return _fail(orvane::path_to_utf8(*input) + ": " + error);
  rs->version = forced_version ? *forced_version : _downgraded_version(*rs);
  const auto encoded = orvane::encode_rule_set(*rs, &error);
  if (!encoded) return _fail(orvane::path_to_utf8(*input) + ": " + error);
  if (!output) {
    fs::path out = *input;
    out.replace_extension(".srs");
    output = out;
  }
  return _write_file(*output, *encoded, error) ? 0 : _fail(error);
}
