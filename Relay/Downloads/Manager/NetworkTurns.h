#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

// Items waiting by the client address they came from (ClientAddressKey), taken in turns by
// network, by the prefix levels by which every share counts clients (AddressNetworks.h): each take goes to the next network of the widest level
// after the one that took last, within it to the next network of the next level, and so on to an
// address, whose items go in the order they came. So a crowd of addresses of one network waits
// behind one another, not in front of another network's items, and a network that waits alone
// takes every turn.
// Each network counts the items waiting within it, so that an owner that bounds them can take the
// newest item of the network holding the most for a network holding fewer (TakeNewestForFewer).
// Costs: a take or an add is some tree operations per level; TakeNewestForFewer also looks at
// every network of each level on its way. Threads: none of its own and no lock; its owner's lock
// guards every call.
template <class Item>
class NetworkTurns {
 public:
  NetworkTurns() = default;
  NetworkTurns(const NetworkTurns&) = delete;
  NetworkTurns& operator=(const NetworkTurns&) = delete;

  // Appends the item to the address's.
  void Add(const ClientAddressKey& address, Item item) {
    Leaf(address).items.push_back(std::move(item));
    Counted(AddressNetworks(address), 1, true);
  }
  // Puts the item before the address's others, as the next of them (an item taken and not used).
  void PutBack(const ClientAddressKey& address, Item item) {
    Leaf(address).items.push_front(std::move(item));
    Counted(AddressNetworks(address), 1, true);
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
    Node* node = &root_;
    while (!node->children.empty()) {
      const Key next = NextChild(*node);
      node->last = next;
      node = &nodes_.at(next);
    }
    std::pair<ClientAddressKey, Item> taken{node->address, std::move(node->items.front())};
    node->items.pop_front();
    Counted(AddressNetworks(taken.first), 1, false);
    Prune(AddressNetworks(taken.first));
    return taken;
  }

  // The items waiting within the address's widest network.
  std::size_t CountOfNetwork(const ClientAddressKey& address) const {
    const auto node = nodes_.find(AddressNetworks::WidestOf(address));
    return node == nodes_.end() ? 0 : node->second.count;
  }
  // Takes the newest item of the widest network holding the most, and within it of the network
  // holding the most at each level, while that network holds at least two more than the address's
  // own (so that the two never change places); none else. The turns stay where they were.
  std::optional<std::pair<ClientAddressKey, Item>> TakeNewestForFewer(
      const ClientAddressKey& address) {
    Node* node = &root_;
    while (!node->children.empty()) {
      Node* largest = nullptr;
      for (const Key& key : node->children) {
        Node& child = nodes_.at(key);
        if (largest == nullptr || child.count > largest->count) {
          largest = &child;
        }
      }
      if (node == &root_ && largest->count < CountOfNetwork(address) + 2) {
        return std::nullopt;
      }
      node = largest;
    }
    if (node == &root_) {
      return std::nullopt;
    }
    std::pair<ClientAddressKey, Item> taken{node->address, std::move(node->items.back())};
    node->items.pop_back();
    Counted(AddressNetworks(taken.first), 1, false);
    Prune(AddressNetworks(taken.first));
    return taken;
  }

  // Where each level's next turn goes: the network within each that took last. Take moves it, and
  // a network that waits no more forgets its own; an owner that takes every item to look at them
  // and puts back those it does not use sets the turns back as they were (RestoreTurns), then
  // moves them past the addresses that had their turn (Served), so that the next look goes on
  // after those, not after the last item looked at.
  class Turns {
   private:
    friend class NetworkTurns;
    std::optional<AddressNetworks::Network> root;
    std::map<AddressNetworks::Network, AddressNetworks::Network> within;
  };
  Turns SavedTurns() const {
    Turns turns;
    turns.root = root_.last;
    for (const auto& [key, node] : nodes_) {
      if (node.last) {
        turns.within.emplace(key, *node.last);
      }
    }
    return turns;
  }
  // Sets the turns of the networks that wait now as they were saved.
  void RestoreTurns(const Turns& turns) {
    root_.last = turns.root;
    for (auto& [key, node] : nodes_) {
      const auto saved = turns.within.find(key);
      node.last = saved == turns.within.end() ? std::nullopt : std::optional<Key>(saved->second);
    }
  }
  // The address had its turn: at each level the next turn goes to the network after its.
  void Served(const ClientAddressKey& address) {
    const AddressNetworks networks(address);
    Node* parent = &root_;
    for (std::size_t level = 0; level < networks.Count(); ++level) {
      parent->last = networks[level];
      const auto node = nodes_.find(networks[level]);
      if (node == nodes_.end()) {
        return;
      }
      parent = &node->second;
    }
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
    std::vector<std::pair<ClientAddressKey, std::size_t>> dropped;
    for (auto& entry : nodes_) {
      // Not a structured binding: clang refuses one named inside a lambda.
      Node& node = entry.second;
      const std::size_t before = node.items.size();
      std::erase_if(node.items,
                    [&](const Item& item) { return drop(std::as_const(node.address), item); });
      if (node.items.size() != before) {
        dropped.emplace_back(node.address, before - node.items.size());
      }
      if (before != 0 && node.items.empty()) {
        emptied.push_back(node.address);
      }
    }
    for (const auto& [address, count] : dropped) {
      Counted(AddressNetworks(address), count, false);
    }
    for (const ClientAddressKey& address : emptied) {
      Prune(AddressNetworks(address));
    }
  }
  // Forgets every item; the turns start again.
  void Clear() noexcept {
    nodes_.clear();
    root_ = Node();
    size_ = 0;
  }

 private:
  using Key = AddressNetworks::Network;
  struct Node {
    // The networks of the next level within, and the one that took last.
    std::set<Key> children;
    std::optional<Key> last;
    // The last level's: its address and items.
    ClientAddressKey address;
    std::deque<Item> items;
    // The items within, at every level.
    std::size_t count = 0;
  };

  // The child of `node` whose turn is next: the first after the one that took last.
  static Key NextChild(const Node& node) {
    auto next = node.last ? node.children.upper_bound(*node.last) : node.children.begin();
    return next == node.children.end() ? *node.children.begin() : *next;
  }
  Node& Leaf(const ClientAddressKey& address) {
    const AddressNetworks networks(address);
    Node* parent = &root_;
    for (std::size_t level = 0; level < networks.Count(); ++level) {
      const Key& key = networks[level];
      Node& node = nodes_[key];
      parent->children.insert(key);
      parent = &node;
    }
    parent->address = address;
    return *parent;
  }
  // Adds `count` items to the networks' counts and the size, or removes them.
  void Counted(const AddressNetworks& networks, std::size_t count, bool added) {
    for (std::size_t level = 0; level < networks.Count(); ++level) {
      std::size_t& within = nodes_.at(networks[level]).count;
      within = added ? within + count : within - count;
    }
    size_ = added ? size_ + count : size_ - count;
  }
  // Forgets the nodes of the networks, narrowest first, that hold nothing any more.
  void Prune(const AddressNetworks& networks) {
    for (std::size_t depth = networks.Count(); depth > 0; --depth) {
      const auto node = nodes_.find(networks[depth - 1]);
      if (!node->second.items.empty() || !node->second.children.empty()) {
        return;
      }
      Node& parent = depth > 1 ? nodes_.at(networks[depth - 2]) : root_;
      parent.children.erase(node->first);
      nodes_.erase(node);
    }
  }

  Node root_;
  std::map<Key, Node> nodes_;
  std::size_t size_ = 0;
};
