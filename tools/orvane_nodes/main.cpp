// orvane-nodes [FILE]                          each node of the subscription text, one compact
//                                              JSON line per node, in order
// orvane-nodes --info [--headers FILE] [FILE]  the usage lines, one per line
// orvane-nodes --config PROFILE [--secret S]   the core configuration the program would write for
//                                              that profile (its nodes, settings and selection);
//                                              the profile file is only read, never changed
//
// The text comes from FILE or, without one, from standard input. A headers file holds one
// "Name: value" per line. The exit code is 0 for any text; 2 for bad arguments or a file that
// cannot be read.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core_config.h"
#include "nodes/sub_info.h"
#include "nodes/subscription_text.h"
#include "nodes/text_util.h"
#include "store/config_store.h"

namespace {

struct Options {
  bool info = false;
  std::optional<std::string> config_profile;
  std::optional<std::string> secret;
  std::optional<std::string> headers_file;
  std::optional<std::string> input_file;
};

constexpr const char* kUsage =
    "usage: orvane-nodes [FILE]\n"
    "       orvane-nodes --info [--headers FILE] [FILE]\n"
    "       orvane-nodes --config PROFILE [--secret TEXT]\n";

// Nothing (after printing why) when the arguments are not understood.
std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--info") {
      o.info = true;
    } else if (a == "--headers") {
      if (i + 1 >= argc) {
        std::cerr << "orvane-nodes: --headers needs a file\n" << kUsage;
        return std::nullopt;
      }
      o.headers_file = argv[++i];
    } else if (a == "--config" || a == "--secret") {
      if (i + 1 >= argc) {
        std::cerr << "orvane-nodes: " << a << " needs a value\n" << kUsage;
        return std::nullopt;
      }
      (a == "--config" ? o.config_profile : o.secret) = argv[++i];
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (a.size() > 1 && a[0] == '-') {
      std::cerr << "orvane-nodes: unknown option " << a << "\n" << kUsage;
      return std::nullopt;
    } else if (o.input_file) {
      std::cerr << "orvane-nodes: only one input file\n" << kUsage;
      return std::nullopt;
    } else {
      o.input_file = std::string(a);
    }
  }
  if (o.config_profile && (o.info || o.input_file)) {
    std::cerr << "orvane-nodes: --config takes no other input\n" << kUsage;
    return std::nullopt;
  }
  if (o.secret && !o.config_profile) {
    std::cerr << "orvane-nodes: --secret goes with --config\n" << kUsage;
    return std::nullopt;
  }
  if (o.headers_file && !o.info) {
    std::cerr << "orvane-nodes: --headers goes with --info\n" << kUsage;
    return std::nullopt;
  }
  return o;
}

std::optional<std::string> read_all(const std::optional<std::string>& path) {
  std::ostringstream buf;
  if (!path || *path == "-") {
    buf << std::cin.rdbuf();
    return buf.str();
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    std::cerr << "orvane-nodes: cannot read " << *path << "\n";
    return std::nullopt;
  }
  buf << in.rdbuf();
  return buf.str();
}

orvane::Headers parse_headers(std::string_view text) {
  orvane::Headers headers;
  for (std::string_view line : orvane::_split_lines(text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = orvane::_trim(line.substr(0, colon));
    if (name.empty()) continue;
    headers.emplace_back(std::string(name), std::string(orvane::_trim(line.substr(colon + 1))));
  }
  return headers;
}

// The configuration for a profile file, read as the program reads it: default settings under the
// file's own, hand-made nodes first, then each subscription's nodes.
int print_config(const Options& opts) {
  const std::optional<std::string> text = read_all(opts.config_profile);
  if (!text) return 2;
  const orvane::Json file = orvane::Json::parse(*text, nullptr, false);
  if (!file.is_object()) {
    std::cerr << "orvane-nodes: " << *opts.config_profile << " is not a profile (a JSON object)\n";
    return 2;
  }
  orvane::Json settings = orvane::default_profile()["settings"];
  if (const auto it = file.find("settings"); it != file.end() && it->is_object())
    for (const auto& [key, value] : it->items()) settings[key] = value;
  std::vector<orvane::Json> nodes;
  auto take = [&](const orvane::Json& list) {
    if (list.is_array())
      for (const auto& n : list) nodes.push_back(n);
  };
  if (const auto it = file.find("proxies"); it != file.end()) take(*it);
  if (const auto it = file.find("subscriptions"); it != file.end() && it->is_array())
    for (const auto& sub : *it)
      if (sub.is_object())
        if (const auto n = sub.find("nodes"); n != sub.end()) take(*n);
  const orvane::Json selected = file.value("selected", orvane::Json());
  orvane::ConfigOptions options;
  if (opts.secret) options.secret = *opts.secret;
  std::cout << orvane::config_text(orvane::build_config(nodes, settings, selected, options));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> opts = parse_args(argc, argv);
  if (!opts) return 2;
  if (opts->config_profile) return print_config(*opts);
  const std::optional<std::string> text = read_all(opts->input_file);
  if (!text) return 2;

  if (opts->info) {
    orvane::Headers headers;
    if (opts->headers_file) {
      const std::optional<std::string> h = read_all(opts->headers_file);
      if (!h) return 2;
      headers = parse_headers(*h);
    }
    for (const std::string& line : orvane::extract_sub_info(*text, headers)) std::cout << line << '\n';
    return 0;
  }
  for (const orvane::Node& n : orvane::parse_subscription_text(*text)) {
    // Node texts are well-formed UTF-8 already; replacing keeps the dump safe regardless.
    std::cout << n.dump(-1, ' ', false, orvane::Node::error_handler_t::replace) << '\n';
  }
  return 0;
}
