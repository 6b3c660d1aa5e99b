#pragma once
// Building plain documents (module-internal): a map under construction whose duplicate-key check
// stays fast for maps of any size. A key given twice keeps its first position and its last value.
#include <memory>
#include <string>
#include <unordered_map>

#include "nodes/node.h"

namespace orvane::nodes::detail {

class MapUnderConstruction {
 public:
  MapUnderConstruction() : map_(Node::object()) {}

  void set(std::string&& key, Node&& v) {
    // ordered_map is a vector of pairs underneath; use it as one.
    auto& members = static_cast<Node::object_t::Container&>(map_.get_ref<Node::object_t&>());
    if (!index_ && members.size() >= kIndexFrom) {
      index_ = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) index_->emplace(members[i].first, i);
    }
    if (index_) {
      auto [it, fresh] = index_->emplace(key, members.size());
      if (!fresh) {
        members[it->second].second = std::move(v);
        return;
      }
      members.emplace_back(std::move(key), std::move(v));
      return;
    }
    for (auto& kv : members) {
      if (kv.first == key) {
        kv.second = std::move(v);
        return;
      }
    }
    members.emplace_back(std::move(key), std::move(v));
  }
  Node& node() { return map_; }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  Node map_;
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index_;
};

}  // namespace orvane::nodes::detail
