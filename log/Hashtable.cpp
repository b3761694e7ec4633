/*
 * Maps 32-bit keys to caller-owned pointers through chained buckets. Lookups and updates pick a
 * chain from the key and the current bucket count, so growing relinks every node. No locking
 * happens here; callers serialise changes.
 */
#include "log/Hashtable.h"

#include <new>

CHashtable::CHashtable(uint32_t bucketCount, float loadFactor)
    : bucketCount_(bucketCount ? bucketCount : 1), loadFactor_(loadFactor) {
  // The trailing parentheses null every chain head. If allocation fails, lookups find nothing and
  // Put tries again.
  buckets_ = new (std::nothrow) Node*[bucketCount_]();
}

CHashtable::~CHashtable() {
  RemoveAll();
  delete[] buckets_;
}

CHashtable::Node* CHashtable::Find(uint32_t key) const {
  if (!buckets_) return nullptr;
  for (Node* n = buckets_[BucketOf(key)]; n; n = n->next)
    if (n->key == key) return n;
  return nullptr;
}

void* CHashtable::Get(uint32_t key) const {
  Node* n = Find(key);
  return n ? n->value : nullptr;
}

bool CHashtable::Grow() {
  uint32_t newCount = bucketCount_ * 2 + 1;
  Node** fresh = new (std::nothrow) Node*[newCount]();
  if (!fresh) return false;
  for (uint32_t b = bucketCount_; b-- > 0;) {
    Node* n = buckets_[b];
    while (n) {
      Node* next = n->next;
      // Must agree with BucketOf once bucketCount_ is newCount, or Find would miss relinked nodes.
      uint32_t nb = (n->key & 0x7FFFFFFFu) % newCount;
      n->next = fresh[nb];
      fresh[nb] = n;
      n = next;
    }
  }
  delete[] buckets_;
  buckets_ = fresh;
  bucketCount_ = newCount;
  return true;
}

// Returns the displaced value for an existing key, the new value for a fresh one, and null when
// nothing was stored.
void* CHashtable::Put(uint32_t key, void* value) {
  if (!value) return nullptr;
  if (!buckets_) {
    buckets_ = new (std::nothrow) Node*[bucketCount_]();
    if (!buckets_) return nullptr;
  }
  if (Node* n = Find(key)) {
    void* old = n->value;
    n->value = value;
    return old;
  }
  // With 151 buckets and factor 0.75 the limit is 113, so the 114th entry first grows the table to
  // 303.
  if (count_ >= static_cast<uint32_t>(static_cast<float>(bucketCount_) * loadFactor_)) {
    // A table that cannot grow still takes the entry; its chains just get longer.
    Grow();
  }
  Node* n = new (std::nothrow) Node{key, value, nullptr};
  if (!n) return nullptr;
  // Computed after Grow, which may have changed the bucket count.
  uint32_t b = BucketOf(key);
  n->next = buckets_[b];
  buckets_[b] = n;
  ++count_;
  return value;
}

void* CHashtable::Remove(uint32_t key) {
  if (!buckets_) return nullptr;
  // Following the link rather than the node lets the head unlink like any other.
  for (Node** link = &buckets_[BucketOf(key)]; *link; link = &(*link)->next) {
    if ((*link)->key == key) {
      Node* n = *link;
      void* value = n->value;
      *link = n->next;
      delete n;
      --count_;
      return value;
    }
  }
  return nullptr;
}

void CHashtable::RemoveAll() {
  if (!buckets_) return;
  for (uint32_t b = 0; b < bucketCount_; ++b) {
    Node* n = buckets_[b];
    while (n) {
      Node* next = n->next;
      delete n;
      n = next;
    }
    buckets_[b] = nullptr;
  }
  count_ = 0;
}
