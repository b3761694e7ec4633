#include "log/Vector.h"

#include <cstring>
#include <new>

namespace {

// Room for one more item: the first add allocates the initial capacity, a full
// array grows by growth x capacity (at least one item). Items past the old end
// are zeroed. Returns false, leaving the vector as it was, when allocation fails.
template <class Item>
bool Reserve(Item*& items, int32_t& capacity, int32_t last, float growth) {
  if (!items) {
    if (capacity < 1) capacity = 1;
    items = new (std::nothrow) Item[capacity]();
    return items != nullptr;
  }
  if (last < capacity - 1) return true;
  int64_t step = static_cast<int64_t>(static_cast<float>(capacity) * growth);
  if (step < 1) step = 1;
  int64_t wanted = capacity + step;
  if (wanted > INT32_MAX / static_cast<int64_t>(sizeof(Item))) return false;
  Item* grown = new (std::nothrow) Item[wanted]();
  if (!grown) return false;
  std::memcpy(grown, items, sizeof(Item) * static_cast<size_t>(capacity));
  delete[] items;
  items = grown;
  capacity = static_cast<int32_t>(wanted);
  return true;
}

}  // namespace

OVector::OVector(int32_t capacity, float growth) : capacity_(capacity), growth_(growth) {}

OVector::~OVector() {
  delete[] items_;
}

void** OVector::Add(void* item) {
  if (!Reserve(items_, capacity_, last_, growth_)) return nullptr;
  items_[++last_] = item;
  return items_;
}

void* OVector::GetAt(int32_t index) const {
  return index >= 0 && index <= last_ ? items_[index] : nullptr;
}

void OVector::RemoveAt(int32_t index) {
  if (index < 0 || index > last_) return;
  std::memmove(items_ + index, items_ + index + 1,
               sizeof(void*) * static_cast<size_t>(last_ - index));
  items_[last_--] = nullptr;
}

UVector::UVector(int32_t capacity, float growth) : capacity_(capacity), growth_(growth) {}

UVector::~UVector() {
  delete[] items_;
}

bool UVector::Add(uint32_t item) {
  if (!Reserve(items_, capacity_, last_, growth_)) return false;
  items_[++last_] = item;
  return true;
}

uint32_t UVector::GetAt(int32_t index) const {
  return index >= 0 && index <= last_ ? items_[index] : 0;
}

void UVector::RemoveLast() {
  if (last_ >= 0) items_[last_--] = 0;
}
