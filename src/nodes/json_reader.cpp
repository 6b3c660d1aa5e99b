/*
 * Parses JSON text into a Node document through nlohmann's SAX interface, optionally keeping only
 * part of it. The parser calls Builder once per token; containers being filled sit on a stack of
 * frames, and each finished value is placed in the frame below it or becomes the root. A JsonPick
 * narrows the result to one member of the root object, drops named members from the entries of its
 * list, and can send these entries to a sink as they finish. Left-out containers are merely
 * counted, so they cost no memory for nodes.
 */
#include "nodes/json_reader.h"

#include <vector>

#include "nodes/doc_build.h"

namespace orvane::nodes::detail {

namespace {

// A SAX handler that builds the document. A container that starts MAX_JSON_DEPTH deep ends the
// parse as an error, and large objects keep their
// duplicate-key check linear overall (nlohmann's own builder scans every member per key).
class Builder {
 public:
  using number_integer_t = Node::number_integer_t;
  using number_unsigned_t = Node::number_unsigned_t;
  using number_float_t = Node::number_float_t;
  using string_t = Node::string_t;
  using binary_t = Node::binary_t;

  // `pick` is borrowed and may be null, which keeps the whole document.
  explicit Builder(const JsonPick* pick) : pick_(pick) {}

  bool null() { return put(Node()); }
  bool boolean(bool v) { return put(Node(v)); }
  bool number_integer(number_integer_t v) { return put(Node(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Node(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Node(v)); }
  bool string(string_t& v) { return put(Node(std::move(v))); }
  bool binary(binary_t&) { return put(Node()); }
  bool key(string_t& v) {
    if (skip_ > 0) return true;
    Frame& f = stack_.back();
    f.skip_value = picked_out(v);
    if (pick_ != nullptr && pick_->sink != nullptr && stack_.size() == 1 && v == pick_->root_key) {
      // The key may occur twice, and the last value counts. Restarting at each occurrence lets the
      // sink drop entries from an earlier one.
      pick_->sink->restart();
    }
    f.key = std::move(v);
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    errored_ = true;
    return false;
  }

  bool errored() const { return errored_; }
  Node take_root() { return std::move(root_); }

 private:
  struct Frame {
    bool is_map = false;
    bool skip_value = false;  // the value of `key` is left out
    MapUnderConstruction map;
    Node list;
    std::string key;
  };

  // True inside the picked list of the root object, when its entries go to the sink.
  bool streams_entries() const {
    return pick_ != nullptr && pick_->sink != nullptr && stack_.size() == 2 && stack_[0].is_map && !stack_[1].is_map;
  }

  bool picked_out(const std::string& key) const {
    if (pick_ == nullptr) return false;
    if (stack_.size() == 1) return key != pick_->root_key;
    // Three open containers with a list in the middle means root, list, entry: the key belongs
    // directly to an entry, not to something nested in it.
    if (stack_.size() == 3 && !stack_[1].is_map) {
      for (std::string_view k : pick_->skip_in_entries) {
        if (k == key) return true;
      }
    }
    return false;
  }

  bool put(Node&& v) {
    if (skip_ > 0) return true;
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    // Ends a left-out member, whether a plain value or the placeholder that close() sends for a
    // skipped container.
    if (f.is_map && f.skip_value) {
      f.skip_value = false;
      f.key.clear();
      return true;
    }
    if (f.is_map) {
      f.map.set(std::move(f.key), std::move(v));
      f.key.clear();
    } else if (streams_entries()) {
      pick_->sink->entry(std::move(v));
    } else {
      f.list.get_ref<Node::array_t&>().push_back(std::move(v));
    }
    return true;
  }
  bool open(bool is_map) {
    // Skipped containers count too, so leaving a member out doesn't lift the depth limit.
    if (stack_.size() + static_cast<std::size_t>(skip_) >= static_cast<std::size_t>(MAX_JSON_DEPTH)) {
      errored_ = true;
      return false;
    }
    // A left-out member is skipped whole; its end then places nothing.
    if (skip_ == 0 && !stack_.empty() && stack_.back().is_map && stack_.back().skip_value) {
      // For a left-out {"b":[1]} the counter goes 1, 2, 1, 0, and keys and values in between are
      // ignored.
      skip_ = 1;
      return true;
    }
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    Frame f;
    f.is_map = is_map;
    // put() takes the list as an array by reference, which throws on the null a fresh Node holds.
    if (!is_map) f.list = Node::array();
    stack_.push_back(std::move(f));
    return true;
  }
  bool close() {
    if (skip_ > 0) {
      if (--skip_ == 0) return put(Node());
      return true;
    }
    // The frame must be off the stack before put(), which places the value in whatever is then on
    // top.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(f.is_map ? std::move(f.map.node()) : std::move(f.list));
  }

  const JsonPick* pick_;
  std::vector<Frame> stack_;
  Node root_;
  long skip_ = 0;
  bool errored_ = false;
};

}  // namespace

// Anything thrown, by the sink as well, becomes nullopt. Entries are handed out during the parse,
// so a sink may already hold some when it fails. A valid text "null" gives a null Node, not
// nullopt.
std::optional<Node> _read_json(std::string_view text, bool comments, const JsonPick* pick) {
  try {
    Builder builder(pick);
    const bool ok = Node::sax_parse(text.begin(), text.end(), &builder, Node::input_format_t::json,
                                    /*strict=*/true, comments);
    if (!ok || builder.errored()) return std::nullopt;
    return builder.take_root();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace orvane::nodes::detail
