// Interlocked operations: full barriers, as on Windows. LONG is 32-bit here.
#pragma once

#include "win32/base.h"

// Returns the value after the addition, where InterlockedExchangeAdd returns the one before it: a
// counter at 1 gives 2 here and 1 there.
inline LONG InterlockedIncrement(LONG volatile* p) {
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* p) {
  // The result belongs to this very decrement, so of several threads counting down to 0 just one
  // gets 0; reading *p again afterwards would lose that.
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* p, LONG v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
  // On a mismatch the builtin writes the value it found into the local comparand; on a match
  // comparand already equals it, so the old value is returned either way. With comparand 5 and
  // exchange 9, *p of 5 becomes 9 and 5 is returned; *p of 7 stays and 7 is returned. The `false`
  // asks for the strong form: a spurious failure would return comparand and look like success.
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG InterlockedOr(LONG volatile* p, LONG v) {
  // Returns the bits before the change: 4 with v of 1 stores 5 and returns 4.
  return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* p, LONG v) {
  return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedXor(LONG volatile* p, LONG v) {
  return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST);
}

inline LONG64 InterlockedIncrement64(LONG64 volatile* p) {
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedDecrement64(LONG64 volatile* p) {
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchange64(LONG64 volatile* p, LONG64 v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* p, LONG64 v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* p, LONG64 exchange, LONG64 comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG64 InterlockedOr64(LONG64 volatile* p, LONG64 v) {
  return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedAnd64(LONG64 volatile* p, LONG64 v) {
  return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedXor64(LONG64 volatile* p, LONG64 v) {
  return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST);
}

inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  // Success shows as a result equal to the comparand passed in.
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// Byte exchange and ordered plain reads and writes, as the Windows headers offer
// them.
inline CHAR InterlockedExchange8(CHAR volatile* p, CHAR v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// A reader that sees a value stored by WriteRelease also sees what that thread wrote before it.
inline LONG ReadAcquire(LONG const volatile* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
inline void WriteRelease(LONG volatile* p, LONG v) {
  // Weaker than InterlockedExchange: a later load of another variable may still take effect before
  // this store.
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
inline void MemoryBarrier() {
  // Touches no variable; placed between a store and a later load, it keeps the two in order.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
