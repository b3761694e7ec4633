// Growable arrays of the log library: OVector holds pointers (TVector<T> is its
// typed wrapper), UVector 32-bit integers. Both start with room for 16 items and
// grow by half their capacity (16, 24, 36, 54, ...). None of them frees the
// objects its pointers refer to.
//
// Thread-safety: reentrant.
#pragma once

#include <cstdint>

class OVector {
 public:
  explicit OVector(int32_t capacity = 16, float growth = 0.5f);
  ~OVector();
  OVector(const OVector&) = delete;
  OVector& operator=(const OVector&) = delete;

  // Appends item; returns the item array, or nullptr (nothing added) when growing failed.
  void** Add(void* item);
  void* GetAt(int32_t index) const;
  void RemoveAt(int32_t index);
  void RemoveAll() { last_ = -1; }
  int32_t GetSize() const { return last_ + 1; }
  int32_t GetCapacity() const { return capacity_; }

 private:
  void** items_ = nullptr;
  int32_t capacity_;
  int32_t last_ = -1;
  float growth_;
};

template <class T>
class TVector {
 public:
  TVector() = default;
  // Frees the item array only.
  virtual ~TVector() = default;

  T** Add(T* item) { return reinterpret_cast<T**>(vector_.Add(item)); }
  T* GetAt(int32_t index) const { return static_cast<T*>(vector_.GetAt(index)); }
  void RemoveAt(int32_t index) { vector_.RemoveAt(index); }
  void RemoveAll() { vector_.RemoveAll(); }
  int32_t GetSize() const { return vector_.GetSize(); }
  int32_t GetCapacity() const { return vector_.GetCapacity(); }

 private:
  OVector vector_;
};

class UVector {
 public:
  explicit UVector(int32_t capacity = 16, float growth = 0.5f);
  ~UVector();
  UVector(const UVector&) = delete;
  UVector& operator=(const UVector&) = delete;

  // Appends item; false (nothing added) when growing failed.
  bool Add(uint32_t item);
  uint32_t GetAt(int32_t index) const;
  // Removes the last item, if any.
  void RemoveLast();
  void RemoveAll() { last_ = -1; }
  int32_t GetSize() const { return last_ + 1; }
  int32_t GetCapacity() const { return capacity_; }

 private:
  uint32_t* items_ = nullptr;
  int32_t capacity_;
  int32_t last_ = -1;
  float growth_;
};
