// Chained hash table from 32-bit keys to object pointers, and its typed wrapper.
// The log engine keeps its engine table and its per-thread tables in it; the
// console program keeps its command table in one. A table never owns the objects
// its values point to.
//
// Thread-safety: reentrant (one table per thread, or the holder locks it).
#pragma once

#include <cstdint>

class CHashtable {
 public:
  explicit CHashtable(uint32_t bucketCount = 151, float loadFactor = 0.75f);
  ~CHashtable();
  CHashtable(const CHashtable&) = delete;
  CHashtable& operator=(const CHashtable&) = delete;

  // Stores value under key. A key already present gets the new value and the old
  // one is returned; otherwise value itself is returned. A null value, or a node
  // or bucket array that cannot be allocated, gives nullptr and changes nothing.
  void* Put(uint32_t key, void* value);
  void* Get(uint32_t key) const;
  // Unlinks and frees the key's node; returns its value, or nullptr when absent.
  void* Remove(uint32_t key);
  void RemoveAll();

  uint32_t GetCount() const { return count_; }
  uint32_t GetBucketCount() const { return bucketCount_; }

  // Calls fn(key, value) for every entry; fn must not change the table.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (uint32_t b = 0; b < bucketCount_ && buckets_; ++b)
      for (Node* n = buckets_[b]; n; n = n->next) fn(n->key, n->value);
  }

 private:
  struct Node {
    uint32_t key;
    void* value;
    Node* next;
  };
  uint32_t BucketOf(uint32_t key) const { return (key & 0x7FFFFFFFu) % bucketCount_; }
  Node* Find(uint32_t key) const;
  bool Grow();

  Node** buckets_ = nullptr;
  uint32_t count_ = 0;
  uint32_t bucketCount_;
  float loadFactor_;
};

template <class T>
class THashtable {
 public:
  explicit THashtable(uint32_t bucketCount = 151, float loadFactor = 0.75f)
      : table_(bucketCount, loadFactor) {}
  // Frees the nodes and the bucket array; the values stay alive.
  virtual ~THashtable() = default;

  T* Put(uint32_t key, T* value) { return static_cast<T*>(table_.Put(key, value)); }
  T* Get(uint32_t key) const { return static_cast<T*>(table_.Get(key)); }
  T* Remove(uint32_t key) { return static_cast<T*>(table_.Remove(key)); }
  void RemoveAll() { table_.RemoveAll(); }
  uint32_t GetCount() const { return table_.GetCount(); }
  uint32_t GetBucketCount() const { return table_.GetBucketCount(); }
  template <class Fn>
  void ForEach(Fn&& fn) const {
    table_.ForEach([&](uint32_t key, void* value) { fn(key, static_cast<T*>(value)); });
  }

 private:
  CHashtable table_;
};
