#pragma once
#include <cstddef>
#include <new>

// Blocks of kBytes for the objects that the server makes and drops for every request (a request's
// record, its reading state, its answer's sender and file): a class routes its operator new and
// delete here, and a block given back is kept by the thread that gave it back, at most kMostKept
// of them, for the next object of that size. So a pass of the pump that answers fifty requests
// reuses last pass's blocks instead of searching the heap's bins (the fast bins are off in this
// process: Platform/HeapThresholds.h), and a thread never keeps more than kMostKept * kBytes.
// A request larger than kBytes (a subclass) goes to the heap and back to it.
// Threads: each thread has its own list, freed as the thread ends; a block taken on one thread and
// given back on another joins the second one's list.
template <std::size_t kBytes, std::size_t kMostKept = 256>
class RecycledBlocks {
 public:
  static void* Take(std::size_t bytes) {
    List& list = Kept();
    if (bytes > kBytes || list.first == nullptr) {
      return ::operator new(bytes > kBytes ? bytes : kBytes);
    }
    Block* const block = list.first;
    list.first = block->next;
    --list.count;
    return block;
  }

  static void Give(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) {
      return;
    }
    List& list = Kept();
    if (bytes > kBytes || list.count >= kMostKept || list.closed) {
      ::operator delete(block);
      return;
    }
    list.first = new (block) Block{list.first};
    ++list.count;
  }

  // The blocks the calling thread keeps.
  static std::size_t KeptCountForTest() noexcept { return Kept().count; }

 private:
  static_assert(kBytes >= sizeof(void*), "a kept block holds the link to the next");

  struct Block {
    Block* next;
  };
  // Trivially destructible, so that a block given back while the thread's other objects go (after
  // the reaper below ran) still finds the list, closed.
  struct List {
    Block* first = nullptr;
    std::size_t count = 0;
    bool closed = false;
  };
  // Frees the thread's blocks as the thread ends.
  struct Reaper {
    List& list;
    ~Reaper() {
      while (list.first != nullptr) {
        Block* const block = list.first;
        list.first = block->next;
        ::operator delete(block);
      }
      list.count = 0;
      list.closed = true;
    }
  };

  static List& Kept() noexcept {
    thread_local List list;
    thread_local Reaper reaper{list};
    return reaper.list;
  }
};

// The base that routes a class's own operator new and delete through RecycledBlocks of its size
// (class Record : public RecycledObject<Record>). A subclass larger than the class goes to the heap.
template <class T>
struct RecycledObject {
  static void* operator new(std::size_t bytes) { return RecycledBlocks<sizeof(T)>::Take(bytes); }
  static void operator delete(void* block, std::size_t bytes) noexcept {
    RecycledBlocks<sizeof(T)>::Give(block, bytes);
  }
};
