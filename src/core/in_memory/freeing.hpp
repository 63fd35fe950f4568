// Large native structures (a dropped store's table, an index) freed on a
// thread of their own, so that the caller dropping them does not wait for
// a hundred thousand rows' worth of frees (tens of milliseconds).
//
// One structure is freed at a time, and few wait behind it (a dropped
// store's table and index): handing over more waits until one of them is
// being freed, so frees never pile up. Once none is left the allocator's
// unused heap goes back to the system, as a large write gives back its own.
// Whatever is handed over must own native memory only (no interpreter
// object) and need nothing of its former owner.
//
// A forked child starts with no such thread and makes its own when it
// first needs one (a free its parent had under way is left undone there).
// At exit the process waits for a free under way before it ends.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/in_memory/tuning.hpp"  // kFreeAsideRows: the structures worth a hand-over

namespace vorn::core::in_memory {

// Something to free: its destructor does the work.
struct Disposable {
  virtual ~Disposable() = default;
};

template <typename T>
struct DisposableOf final : Disposable {
  explicit DisposableOf(T&& v) : value(std::move(v)) {}
  T value;
};

// Frees `item` on the freeing thread (first waiting for room behind the
// frees before it), or here when no such thread can be had.
void free_aside_item(std::unique_ptr<Disposable> item) noexcept;

// The same for a structure moved in (what stays behind is the caller's).
// Throws only when the holder cannot be made, the structure not yet moved.
template <typename T>
void free_aside(T&& value) {
  static_assert(!std::is_lvalue_reference_v<T>, "hand over a structure by moving it");
  free_aside_item(std::make_unique<DisposableOf<T>>(std::move(value)));
}

// Returns once nothing handed over is left to free.
void wait_for_frees();

}  // namespace vorn::core::in_memory
