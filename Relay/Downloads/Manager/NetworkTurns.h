#pragma once
#include <algorithm>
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
// An owner that looks at every item in turn without taking them all (LookInTurns) reads the turns
// in place, in one pass.
// Costs: a take or an add is some tree operations per level; TakeNewestForFewer also looks at
// every network of each level on its way; LookInTurns lists every item's place once per level.
// Threads: none of its own and no lock; its owner's lock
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

  // What a look at an item (LookInTurns) decides: it stays, it is taken (the turns stay where they
  // are), or it is taken in its turn (each level's turn moves past its address, as Take's does).
  enum class Look { kStays, kTaken, kTakenInTurn };
  // Looks at every item, in the order that successive Takes would give them, in `sweeps` sweeps
  // over that one order: `look(sweep, position, address, item)` decides (Look), `position` the
  // item's place in the order, the same in every sweep; an item taken is looked at in no later
  // sweep. The turns are read in place, once; the items taken leave, and the turns move, once the
  // last sweep is over, so that every look sees the queue as it was. `look` may not add to, put
  // back into or take from this queue.
  template <class LookAt>
  void LookInTurns(std::size_t sweeps, LookAt&& look) {
    std::vector<Place> order;
    order.reserve(size_);
    InTurnOrder(root_, order);
    std::vector<Look> looks(order.size(), Look::kStays);
    std::vector<std::size_t> takenInOrder;
    for (std::size_t sweep = 0; sweep < sweeps; ++sweep) {
      for (std::size_t position = 0; position < order.size(); ++position) {
        if (looks[position] != Look::kStays) {
          continue;
        }
        Node& leaf = *order[position].leaf;
        looks[position] =
            look(sweep, position, std::as_const(leaf.address), leaf.items[order[position].index]);
        if (looks[position] != Look::kStays) {
          takenInOrder.push_back(position);
        }
      }
    }
    for (const std::size_t position : takenInOrder) {
      if (looks[position] == Look::kTakenInTurn) {
        MoveTurnsPast(order[position].leaf->address);
      }
    }
    // Each address's items taken leave, the last first so that the places of the others hold.
    std::sort(takenInOrder.begin(), takenInOrder.end(), [&order](std::size_t a, std::size_t b) {
      return order[a].leaf != order[b].leaf ? order[a].leaf < order[b].leaf
                                            : order[a].index > order[b].index;
    });
    for (const std::size_t position : takenInOrder) {
      Node& leaf = *order[position].leaf;
      leaf.items.erase(leaf.items.begin() + static_cast<std::ptrdiff_t>(order[position].index));
      const AddressNetworks networks(leaf.address);
      Counted(networks, 1, false);
      Prune(networks);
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

  // An item's place: its address's node and its index there.
  struct Place {
    Node* leaf = nullptr;
    std::size_t index = 0;
  };
  // Appends the places of the items within `node` in the order successive Takes would give them:
  // its children's, from the one whose turn is next, one of each in turn.
  void InTurnOrder(Node& node, std::vector<Place>& order) {
    if (node.children.empty()) {
      for (std::size_t index = 0; index < node.items.size(); ++index) {
        order.push_back(Place{&node, index});
      }
      return;
    }
    std::vector<std::vector<Place>> within;
    within.reserve(node.children.size());
    const Key first = NextChild(node);
    for (auto child = node.children.find(first); within.size() < node.children.size();) {
      within.emplace_back();
      InTurnOrder(nodes_.at(*child), within.back());
      if (++child == node.children.end()) {
        child = node.children.begin();
      }
    }
    for (std::size_t round = 0;; ++round) {
      bool any = false;
      for (const std::vector<Place>& places : within) {
        if (round < places.size()) {
          order.push_back(places[round]);
          any = true;
        }
      }
      if (!any) {
        return;
      }
    }
  }
  // The address had its turn: at each level the next turn goes to the network after its.
  void MoveTurnsPast(const ClientAddressKey& address) {
    const AddressNetworks networks(address);
    Node* parent = &root_;
    for (std::size_t level = 0; level < networks.Count(); ++level) {
      parent->last = networks[level];
      parent = &nodes_.at(networks[level]);
    }
  }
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
