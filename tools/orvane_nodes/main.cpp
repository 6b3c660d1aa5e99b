// orvane-nodes [FILE]                          each node of the subscription text, one compact
//                                              JSON line per node, in order
// orvane-nodes --info [--headers FILE] [FILE]  the usage lines, one per line
// orvane-nodes --fetch URL [--ua UA]           downloads the subscription the way the program does
//                                              (directly, under the system's proxy settings) and
//                                              prints its nodes as for a file; on failure the
//                                              program's message goes to standard error, exit code 1
// orvane-nodes --config PROFILE                 the core configuration the program would write
//                                              for that profile file (its nodes, settings and
//                                              selection), with a fresh controller secret; the
//                                              rule-set files are looked for beside this tool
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

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "engine/config_error.h"
#include "engine/core_config.h"
#include "nodes/sub_info.h"
#include "store/config_store.h"
#include "nodes/subscription_text.h"
#include "nodes/text_util.h"
#include "platform/files.h"
#include "net/http_client.h"
#include "subs/sub_download.h"
#include "tool_main.h"

namespace {

struct Options {
  bool info = false;
  std::optional<std::string> headers_file;
  std::optional<std::string> input_file;
  std::optional<std::string> config_profile;
  std::optional<std::string> fetch_url;
  std::optional<std::string> ua;
};

constexpr const char* kUsage =
    "usage: orvane-nodes [FILE]\n"
    "       orvane-nodes --info [--headers FILE] [FILE]\n"
    "       orvane-nodes --fetch URL [--ua UA]\n"
    "       orvane-nodes --config PROFILE\n";

// Nothing (after printing why) when the arguments are not understood.
std::optional<Options> parse_args(const std::vector<std::string>& args) {
  Options o;
  const std::size_t argc = args.size();
  for (std::size_t i = 1; i < argc; ++i) {
    const std::string_view a = args[i];
    if (a == "--info") {
      o.info = true;
    } else if (a == "--headers") {
      if (i + 1 >= argc) {
        std::cerr << "orvane-nodes: --headers needs a file\n" << kUsage;
        return std::nullopt;
      }
      o.headers_file = args[++i];
    } else if (a == "--config") {
      if (i + 1 >= argc) {
        std::cerr << "orvane-nodes: --config needs a profile file\n" << kUsage;
        return std::nullopt;
      }
      o.config_profile = args[++i];
    } else if (a == "--fetch" || a == "--ua") {
      if (i + 1 >= argc) {
        std::cerr << "orvane-nodes: " << a << " needs a value\n" << kUsage;
        return std::nullopt;
      }
      (a == "--fetch" ? o.fetch_url : o.ua) = args[++i];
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
  if (o.fetch_url && (o.info || o.input_file || o.config_profile)) {
    std::cerr << "orvane-nodes: --fetch takes no other input\n" << kUsage;
    return std::nullopt;
  }
  if (o.ua && !o.fetch_url) {
    std::cerr << "orvane-nodes: --ua goes with --fetch\n" << kUsage;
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
  std::ifstream in(orvane::path_from_utf8(*path), std::ios::binary);
  if (!in) {
    std::cerr << "orvane-nodes: cannot read " << *path << "\n";
    return std::nullopt;
  }
  buf << in.rdbuf();
  return buf.str();
}

orvane::Headers parse_headers(std::string_view text) {
  orvane::Headers headers;
  for (std::string_view line : orvane::nodes::detail::_split_lines(text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = orvane::nodes::detail::_trim(line.substr(0, colon));
    if (name.empty()) continue;
    headers.emplace_back(std::string(name), std::string(orvane::nodes::detail::_trim(line.substr(colon + 1))));
  }
  return headers;
}

// Prints what write_config would write for the profile. The profile is loaded by the store (with
// its defaults, repair and duplicate clean-up) from a copy, so the file itself is never changed.
int print_config(const std::string& profile) {
  const QString source = QString::fromStdString(profile);
  QFile in(source);
  if (!in.open(QIODevice::ReadOnly)) {
    std::cerr << "orvane-nodes: cannot read " << profile << "\n";
    return 2;
  }
  in.close();
  QTemporaryDir dir;
  const QString copy = dir.filePath(QStringLiteral("profiles.json"));
  if (!dir.isValid() || !QFile::copy(source, copy)) {
    std::cerr << "orvane-nodes: cannot copy " << profile << "\n";
    return 2;
  }
  try {
    orvane::Store store(copy);
    const orvane::ProfileSnapshot snap = store.snapshot();
    const nlohmann::ordered_json selected =
        snap.selected ? nlohmann::ordered_json(*snap.selected) : nlohmann::ordered_json();
    const std::string text = orvane::config_text(orvane::build_config(snap.nodes, snap.settings, selected));
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  } catch (const std::exception& e) {  // a setting or node field that is not a whole number
    std::cerr << "orvane-nodes: " << e.what() << "\n";
    return 1;
  }
}

void print_nodes(const std::vector<orvane::Node>& nodes) {
  for (const orvane::Node& n : nodes) {
    // Node texts are well-formed UTF-8 already; replacing keeps the dump safe regardless.
    std::cout << n.dump(-1, ' ', false, orvane::Node::error_handler_t::replace) << '\n';
  }
}

// Downloads through the program's own fetch_subscription (the direct route) and prints the nodes.
int fetch(const std::string& url, const std::string& ua) {
  orvane::net::global_init();
  orvane::FetchResult result;
  try {
    result = orvane::fetch_subscription(url, ua);
  } catch (const orvane::SubError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  const orvane::ParsedNodes parsed = orvane::parse_subscription_nodes(result.text);
  print_nodes(parsed.nodes);
  if (parsed.over_limit) std::cerr << orvane::TOO_MANY_NODES_MESSAGE << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> opts = parse_args(orvane::tools::tool_arguments(argc, argv));
  if (!opts) return 2;
  if (opts->config_profile) return print_config(*opts->config_profile);
  if (opts->fetch_url) return fetch(*opts->fetch_url, opts->ua.value_or(std::string()));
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
  print_nodes(orvane::parse_subscription_text(*text));
  return 0;
}
