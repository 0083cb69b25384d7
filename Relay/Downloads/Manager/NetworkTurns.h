#pragma once
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

// Items waiting by the client address they came from (ClientAddressKey), taken in turns by
// network, by the prefix levels by which HoldLedger counts holders (an IPv4 /24, then the
// address; an IPv6 /48, /56, then the /64): each take goes to the next network of the widest level
// after the one that took last, within it to the next network of the next level, and so on to an
// address, whose items go in the order they came. So a crowd of addresses of one network waits
// behind one another, not in front of another network's items, and a network that waits alone
// takes every turn.
// Costs: a take or an add is some tree operations per level. Threads: none of its own and no
// lock; its owner's lock guards every call.
template <class Item>
class NetworkTurns {
 public:
  NetworkTurns() = default;
  NetworkTurns(const NetworkTurns&) = delete;
  NetworkTurns& operator=(const NetworkTurns&) = delete;

  // Appends the item to the address's.
  void Add(const ClientAddressKey& address, Item item) {
    Leaf(address).items.push_back(std::move(item));
    ++size_;
  }
  // Puts the item before the address's others, as the next of them (an item taken and not used).
  void PutBack(const ClientAddressKey& address, Item item) {
    Leaf(address).items.push_front(std::move(item));
    ++size_;
  }

  bool Empty() const noexcept { return size_ == 0; }
  std::size_t Size() const noexcept { return size_; }

  // The item the next Take would give, with its address; null when none waits.
  const Item* Next(ClientAddressKey* address = nullptr) const {
    const Node* node = &root_;
    while (!node->children.empty()) {
      node = &nodes_.at(NextChild(*node));
    }
    if (node == &root_) {
      return nullptr;
    }
    if (address != nullptr) {
      *address = node->address;
    }
    return &node->items.front();
  }
  // Takes the next item in turn; the turns go on after it.
  std::optional<std::pair<ClientAddressKey, Item>> Take() {
    if (size_ == 0) {
      return std::nullopt;
    }
    Path path;
    Node* node = &root_;
    while (!node->children.empty()) {
      const Key next = NextChild(*node);
      node->last = next;
      path.keys[path.count++] = next;
      node = &nodes_.at(next);
    }
    std::pair<ClientAddressKey, Item> taken{node->address, std::move(node->items.front())};
    node->items.pop_front();
    --size_;
    Prune(path);
    return taken;
  }

  // Calls `visit(address, item)` for every item, by network and address in key order, each
  // address's in the order they came.
  template <class Visit>
  void ForEach(Visit&& visit) {
    for (auto& [key, node] : nodes_) {
      for (Item& item : node.items) {
        visit(std::as_const(node.address), item);
      }
    }
  }
  // Removes every item for which `drop(address, item)` is true.
  template <class Drop>
  void EraseIf(Drop&& drop) {
    std::vector<ClientAddressKey> emptied;
    for (auto& [key, node] : nodes_) {
      const std::size_t before = node.items.size();
      std::erase_if(node.items,
                    [&](const Item& item) { return drop(std::as_const(node.address), item); });
      size_ -= before - node.items.size();
      if (before != 0 && node.items.empty()) {
        emptied.push_back(node.address);
      }
    }
    for (const ClientAddressKey& address : emptied) {
      Prune(PathOf(address));
    }
  }
  // Forgets every item; the turns start again.
  void Clear() noexcept {
    nodes_.clear();
    root_ = Node();
    size_ = 0;
  }

 private:
  static constexpr std::size_t kMostLevels = 3;
  // A network of one level: the level, the family and the address bytes of its prefix.
  struct Key {
    std::uint8_t level = 0;
    std::uint8_t family = 0;
    std::array<std::uint8_t, 16> bytes{};
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Path {
    std::array<Key, kMostLevels> keys;
    std::size_t count = 0;
  };
  struct Node {
    // The networks of the next level within, and the one that took last.
    std::set<Key> children;
    std::optional<Key> last;
    // The last level's: its address and items.
    ClientAddressKey address;
    std::deque<Item> items;
  };

  static Path PathOf(const ClientAddressKey& address) noexcept {
    const IPAddress ip = address.Address();
    const bool ipv6 = address.IsIPv6();
    const std::uint8_t* const levels =
        ipv6 ? HoldLedger::kIPv6Levels.data() : HoldLedger::kIPv4Levels.data();
    Path path;
    path.count = ipv6 ? HoldLedger::kIPv6Levels.size() : HoldLedger::kIPv4Levels.size();
    for (std::size_t level = 0; level < path.count; ++level) {
      path.keys[level] = Key{static_cast<std::uint8_t>(level), ip.Family(),
                             ip.ApplyPrefix(levels[level], false).AddressBytes()};
    }
    return path;
  }
  // The child of `node` whose turn is next: the first after the one that took last.
  static Key NextChild(const Node& node) {
    auto next = node.last ? node.children.upper_bound(*node.last) : node.children.begin();
    return next == node.children.end() ? *node.children.begin() : *next;
  }
  Node& Leaf(const ClientAddressKey& address) {
    const Path keys = PathOf(address);
    Node* parent = &root_;
    for (std::size_t level = 0; level < keys.count; ++level) {
      const Key& key = keys.keys[level];
      Node& node = nodes_[key];
      parent->children.insert(key);
      parent = &node;
    }
    parent->address = address;
    return *parent;
  }
  // Forgets the nodes of the path, narrowest first, that hold nothing any more.
  void Prune(const Path& path) {
    for (std::size_t depth = path.count; depth > 0; --depth) {
      const auto node = nodes_.find(path.keys[depth - 1]);
      if (!node->second.items.empty() || !node->second.children.empty()) {
        return;
      }
      Node& parent = depth > 1 ? nodes_.at(path.keys[depth - 2]) : root_;
      parent.children.erase(node->first);
      nodes_.erase(node);
    }
  }

  Node root_;
  std::map<Key, Node> nodes_;
  std::size_t size_ = 0;
};
