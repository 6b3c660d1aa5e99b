#include "nodes/yaml_loader.h"

#include <charconv>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <yaml.h>

#include "nodes/doc_build.h"
#include "nodes/json_reader.h"

namespace orvane::nodes::detail {

namespace {

// What aliases (and the copies kept of anchored values) may produce in total, counted in values
// and in text bytes: a small allowance plus an amount in proportion to the document, so that
// memory grows with the text and not with what its aliases multiply. A real subscription of
// 10 000 proxies that each merge a shared map stays far inside it.
constexpr std::size_t kAliasValueFloor = 16'384;
constexpr std::size_t kAliasByteFloor = 1u << 20;
constexpr std::size_t kAliasValuesPerInputByte = 4;  // as a divisor: one value per four bytes
constexpr std::size_t kAliasBytesPerInputByte = 3;
// Nesting at which the whole document is given up (below it, levels past kMaxDocumentDepth are
// read as null).
constexpr std::size_t kGiveUpDepth = 1000;

struct Failed {};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits without a leading zero ("0" itself is fine).
bool is_decimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return s.size() == 1 || s[0] != '0';
}

Node resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Node();
  if (s == "true" || s == "True" || s == "TRUE") return Node(true);
  if (s == "false" || s == "False" || s == "FALSE") return Node(false);
  std::string_view body = s;
  if (body[0] == '-' || body[0] == '+') body.remove_prefix(1);
  const std::size_t dot = body.find('.');
  if (dot == std::string_view::npos) {
    if (is_decimal(body) && body.size() <= 19) {
      std::int64_t v = 0;
      bool fits = true;
      for (char c : body) {
        const int d = c - '0';
        if (v > (INT64_MAX - d) / 10) {
          fits = false;
          break;
        }
        v = v * 10 + d;
      }
      if (fits) return Node(s[0] == '-' ? -v : v);
    }
    return Node(std::string(s));
  }
  const std::string_view whole = body.substr(0, dot);
  const std::string_view frac = body.substr(dot + 1);
  bool frac_ok = !frac.empty();
  for (char c : frac) frac_ok = frac_ok && is_digit(c);
  if (is_decimal(whole) && frac_ok) {
    // from_chars reads "." whatever the process locale says.
    const std::string_view num = (s[0] == '+') ? s.substr(1) : s;
    double d = 0;
    const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), d);
    if (ec == std::errc() && end == num.data() + num.size()) return Node(d);
  }
  return Node(std::string(s));
}

struct Anchored {
  Node value;
  std::size_t values = 0;
  std::size_t bytes = 0;
};

struct Frame {
  bool is_map = false;
  MapUnderConstruction map;
  Node list;
  std::string key;
  bool has_key = false;
  bool key_is_merge = false;
  bool skip_next = false;  // the value of this key is not built
  std::vector<std::pair<std::string, Node>> merged;
  std::string anchor;
  std::size_t values = 1;
  std::size_t bytes = 0;
};

class Loader {
 public:
  Loader(std::string_view text, std::string_view only_key)
      : text_(text),
        only_key_(only_key),
        value_budget_(kAliasValueFloor + text.size() / kAliasValuesPerInputByte),
        byte_budget_(kAliasByteFloor + text.size() * kAliasBytesPerInputByte) {}

  // True when a projected load skipped an anchor that an alias then needed: load in full.
  bool needs_full_load() const { return need_full_; }

  std::optional<Node> run() {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return std::nullopt;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    std::optional<Node> result;
    try {
      int documents = 0;
      bool done = false;
      while (!done) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) throw Failed{};
        try {
          switch (event.type) {
            case YAML_STREAM_END_EVENT:
              done = true;
              break;
            case YAML_DOCUMENT_START_EVENT:
              if (++documents > 1) throw Failed{};
              break;
            case YAML_SCALAR_EVENT:
              on_scalar(event);
              break;
            case YAML_ALIAS_EVENT:
              on_alias(event);
              break;
            case YAML_SEQUENCE_START_EVENT:
              open(false, event.data.sequence_start.anchor);
              break;
            case YAML_MAPPING_START_EVENT:
              open(true, event.data.mapping_start.anchor);
              break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
              close();
              break;
            default:
              break;
          }
        } catch (...) {
          yaml_event_delete(&event);
          throw;
        }
        yaml_event_delete(&event);
      }
      result = std::move(root_);
    } catch (...) {
      result.reset();
    }
    yaml_parser_delete(&parser);
    return result;
  }

 private:
  static std::string anchor_name(const yaml_char_t* a) {
    return a ? std::string(reinterpret_cast<const char*>(a)) : std::string();
  }

  void on_scalar(const yaml_event_t& e) {
    const auto& sc = e.data.scalar;
    if (skip_ > 0 || skip_value()) {
      if (sc.anchor) skipped_anchors_.insert(anchor_name(sc.anchor));
      if (skip_ == 0) drop_value();
      return;
    }
    const std::string_view text(reinterpret_cast<const char*>(sc.value), sc.length);
    if (!stack_.empty() && stack_.back().is_map && !stack_.back().has_key) {
      Frame& f = stack_.back();
      f.key.assign(text);
      f.has_key = true;
      f.key_is_merge = sc.style == YAML_PLAIN_SCALAR_STYLE && text == "<<";
      f.bytes += text.size();
      // Projected load: of the root map only the wanted member is built.
      f.skip_next = !only_key_.empty() && stack_.size() == 1 && text != only_key_ && !f.key_is_merge;
      if (sc.anchor) remember(anchor_name(sc.anchor), Node(std::string(text)), 1, text.size());
      return;
    }
    const bool force_text = sc.tag && std::string_view(reinterpret_cast<const char*>(sc.tag)) == YAML_STR_TAG;
    Node v = (sc.style == YAML_PLAIN_SCALAR_STYLE && !force_text) ? resolve_plain(text) : Node(std::string(text));
    if (sc.anchor) remember(anchor_name(sc.anchor), v, 1, text.size());
    put(std::move(v), 1, text.size());
  }

  void on_alias(const yaml_event_t& e) {
    const std::string name = anchor_name(e.data.alias.anchor);
    const bool skipped_anchor = skipped_anchors_.count(name) > 0;
    if (skip_ > 0 || skip_value()) {
      // Not expanded, but an alias to nothing still makes the document invalid.
      if (!skipped_anchor && anchors_.count(name) == 0) throw Failed{};
      if (skip_ == 0) drop_value();
      return;
    }
    const auto it = anchors_.find(name);
    if (it == anchors_.end() || skipped_anchor) {
      // A projected load passed over the anchor this alias needs (or a newer one of its name).
      need_full_ = skipped_anchor;
      throw Failed{};
    }
    const Anchored& a = it->second;
    charge(a.values, a.bytes);
    if (!stack_.empty() && stack_.back().is_map && !stack_.back().has_key) {
      // An alias used as a key: only a scalar can be one.
      if (a.value.is_array() || a.value.is_object()) throw Failed{};
      Frame& f = stack_.back();
      f.key = a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
      f.has_key = true;
      f.key_is_merge = false;
      return;
    }
    put(Node(a.value), a.values, a.bytes);
  }

  void open(bool is_map, const yaml_char_t* anchor) {
    // libyaml's scanner spends time in proportion to the open flow levels on every token, so
    // a document nested this deep is given up on at once rather than read in quadratic time.
    if (stack_.size() + static_cast<std::size_t>(skip_) >= kGiveUpDepth) throw Failed{};
    if (anchor && (skip_ > 0 || skip_value())) skipped_anchors_.insert(anchor_name(anchor));
    if (skip_ == 0 && skip_value()) {
      skip_ = 1;
      projecting_ = true;
      return;
    }
    if (skip_ > 0 || stack_.size() >= static_cast<std::size_t>(kMaxDocumentDepth)) {
      ++skip_;
      return;
    }
    if (!stack_.empty() && stack_.back().is_map && !stack_.back().has_key) throw Failed{};  // complex key
    Frame f;
    f.is_map = is_map;
    if (!is_map) f.list = Node::array();
    f.anchor = anchor_name(anchor);
    stack_.push_back(std::move(f));
  }

  void close() {
    if (skip_ > 0) {
      if (--skip_ == 0) {
        if (projecting_) {
          projecting_ = false;
          drop_value();
        } else {
          put(Node(), 1, 0);
        }
      }
      return;
    }
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Node v;
    if (f.is_map) {
      if (f.merged.empty()) {
        v = std::move(f.map.node());
      } else {
        // Merged members come first; the map's own keys win over them.
        MapUnderConstruction m;
        for (auto& [k, val] : f.merged) m.set(std::move(k), std::move(val));
        auto& own = f.map.node().get_ref<Node::object_t&>();
        for (auto& kv : own) m.set(std::string(kv.first), std::move(kv.second));
        v = std::move(m.node());
      }
    } else {
      v = std::move(f.list);
    }
    if (!f.anchor.empty()) remember(f.anchor, v, f.values, f.bytes);
    put(std::move(v), f.values, f.bytes);
  }

  // The value now due in the current map is one a projected load leaves out.
  bool skip_value() const {
    return !stack_.empty() && stack_.back().is_map && stack_.back().has_key && stack_.back().skip_next;
  }
  // Forgets the key whose value was left out.
  void drop_value() {
    Frame& f = stack_.back();
    f.has_key = false;
    f.key_is_merge = false;
    f.skip_next = false;
    f.key.clear();
  }

  // Counts what a copy produces; past the budget the document is given up.
  void charge(std::size_t values, std::size_t bytes) {
    alias_values_ += values;
    alias_bytes_ += bytes;
    if (alias_values_ > value_budget_ || alias_bytes_ > byte_budget_) throw Failed{};
  }

  void remember(std::string name, const Node& v, std::size_t values, std::size_t bytes) {
    // The anchor keeps a copy of the value (nested anchors would copy each level again).
    charge(values, bytes);
    skipped_anchors_.erase(name);  // this definition is now the newest
    Anchored& a = anchors_[std::move(name)];
    a.value = v;
    a.values = values;
    a.bytes = bytes;
  }

  void put(Node&& v, std::size_t values, std::size_t bytes) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    f.values += values;
    f.bytes += bytes;
    if (!f.is_map) {
      f.list.get_ref<Node::array_t&>().push_back(std::move(v));
      return;
    }
    f.has_key = false;
    if (f.key_is_merge) {
      f.key_is_merge = false;
      merge(f, v);
      return;
    }
    f.map.set(std::move(f.key), std::move(v));
    f.key.clear();
  }

  static void append_members(Frame& f, const Node& m) {
    for (auto it = m.begin(); it != m.end(); ++it) f.merged.emplace_back(it.key(), it.value());
  }

  // "<<: map" or "<<: [map, ...]": earlier maps of a list win over later ones, a later merge key
  // over an earlier one, and the map's own keys over all of them.
  static void merge(Frame& f, const Node& v) {
    if (v.is_object()) {
      append_members(f, v);
      return;
    }
    if (!v.is_array()) throw Failed{};
    for (const Node& m : v) {
      if (!m.is_object()) throw Failed{};
    }
    for (auto it = v.rbegin(); it != v.rend(); ++it) append_members(f, *it);
  }

  std::string_view text_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  Node root_;
  long skip_ = 0;
  bool projecting_ = false;                          // the containers being skipped are a left-out root member
  std::unordered_set<std::string> skipped_anchors_;  // anchors passed over while skipping
  bool need_full_ = false;
  std::string_view only_key_;
  std::size_t value_budget_;
  std::size_t byte_budget_;
  std::size_t alias_values_ = 0;
  std::size_t alias_bytes_ = 0;
};

}  // namespace

std::optional<Node> _load_yaml(std::string_view text, std::string_view only_key) {
  try {
    if (!only_key.empty()) {
      Loader projected(text, only_key);
      std::optional<Node> doc = projected.run();
      if (!projected.needs_full_load()) return doc;
    }
    return Loader(text, {}).run();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace orvane::nodes::detail
