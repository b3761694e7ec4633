// A snapshot enumerator: IEnumPins, IEnumFilters, IEnumMoniker and IEnumMediaTypes
// have the same four methods. Interface pointers are held referenced and handed out
// with a reference; media types are handed out as copies the caller deletes.
// Thread-safe.
#pragma once

#include <type_traits>
#include <vector>

#include "counted.h"
#include "dshow/streams.h"
#include "win32/thread_safety.h"

namespace tv::dshow {

// Walks a private copy of a list taken at construction, so later changes to the source list do not
// show. One template serves interface pointers and media types, choosing at compile time how an
// item is held and handed out. The mutex guards the list and the position together, and a clone
// carries on from the same position independently.
template <class IEnum, class Item, class Stored = Item*>
class SnapshotEnum final : public Counted<SnapshotEnum<IEnum, Item, Stored>, IEnum> {
  static constexpr bool kReferenced = std::is_pointer_v<Stored>;
  using Held = std::conditional_t<kReferenced, ComPtr<Item>, Stored>;
  // Tag for the cloning constructor: for media types Stored and Held are the same type, so the two
  // constructors could not otherwise be told apart.
  struct CloneOf {};

 public:
  // Takes one reference on each interface item.
  explicit SnapshotEnum(std::vector<Stored> items, size_t pos = 0) : m_pos(pos) {
    if constexpr (kReferenced)
      for (Item* i : items) m_items.emplace_back(i);
    else
      m_items = std::move(items);
  }
  SnapshotEnum(CloneOf, const std::vector<Held>& items, size_t pos) : m_items(items), m_pos(pos) {}
  static bool Answers(REFIID riid) { return riid == Iid(); }
  STDMETHODIMP Next(ULONG count, Item** out, ULONG* fetched) override {
    if (out == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
    tv::MutexLock lock(m_mutex);
    ULONG n = 0;
    while (n < count && m_pos < m_items.size()) {
      if constexpr (kReferenced) {
        m_items[m_pos].CopyTo(&out[n]);
      } else {
        out[n] = CreateMediaType(&m_items[m_pos]);
        // Stops before the position moves, so the item that could not be copied comes first in the
        // following call.
        if (out[n] == nullptr) break;
      }
      ++m_pos;
      ++n;
    }
    if (fetched != nullptr) *fetched = n;
    // With five items, Next(3) gives three and S_OK, then Next(3) gives two and S_FALSE.
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    tv::MutexLock lock(m_mutex);
    // The subtraction needs m_pos within the list, so a starting pos must not exceed the item
    // count.
    size_t left = m_items.size() - m_pos;
    if (count > left) {
      m_pos = m_items.size();
      return S_FALSE;
    }
    m_pos += count;
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    tv::MutexLock lock(m_mutex);
    m_pos = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnum** pp) override {
    if (pp == nullptr) return E_POINTER;
    tv::MutexLock lock(m_mutex);
    *pp = new (std::nothrow) SnapshotEnum(CloneOf{}, m_items, m_pos);
    return *pp != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 private:
  // Counted deletes the object through this type, which needs access to the private destructor.
  friend Counted<SnapshotEnum, IEnum>;
  ~SnapshotEnum() = default;
  static const IID& Iid();
  tv::Mutex m_mutex;
  std::vector<Held> m_items TV_GUARDED_BY(m_mutex);
  size_t m_pos TV_GUARDED_BY(m_mutex);
};

template <>
inline const IID& SnapshotEnum<IEnumPins, IPin>::Iid() {
  return IID_IEnumPins;
}
template <>
inline const IID& SnapshotEnum<IEnumFilters, IBaseFilter>::Iid() {
  return IID_IEnumFilters;
}
template <>
inline const IID& SnapshotEnum<IEnumMoniker, IMoniker>::Iid() {
  return IID_IEnumMoniker;
}
template <>
inline const IID& SnapshotEnum<IEnumMediaTypes, AM_MEDIA_TYPE, CMediaType>::Iid() {
  return IID_IEnumMediaTypes;
}

}  // namespace tv::dshow
