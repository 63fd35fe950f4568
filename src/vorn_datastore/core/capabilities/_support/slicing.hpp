// The pace of an operation that runs Python code for each chunk in slices,
// the event loop running between them. Every store's capabilities follow it
// (the in-memory store's placement rules name it too).
#pragma once

#include <cstddef>

namespace vorn::datastore::capabilities {

// Turns of the loop between two slices of a sliced operation. A task whose
// timer fell due during a slice needs two turns of its own: in the first the
// timer's callback completes the task's future, which schedules the task
// for the second. Our next slice is scheduled in each turn before those, so
// with three turns that task runs before it, not one or two slices later.
// (Each turn costs a few microseconds.)
inline constexpr int kTurnsBetweenSlices = 3;
// A per-chunk transform that runs Python code for each chunk (field
// encryption before a write: about 2-3 us a chunk of 1 KiB, most of it the
// cipher and the new record) runs in slices: the first of
// kTransformSliceChunks, each later one sized from the time the slices
// before it took per chunk, to last about kTransformSliceSeconds (between
// kTransformSliceChunks and kTransformSliceMaxChunks chunks, and at most
// twice the slice before it). Each slice
// costs three turns of the loop and a call of the transform, so slices of
// about 0.5 ms keep that cost small against the work while the loop still
// runs every half millisecond or so (a create's own slices are as long).
inline constexpr std::size_t kTransformSliceChunks = 32;
inline constexpr std::size_t kTransformSliceMaxChunks = 1024;
inline constexpr double kTransformSliceSeconds = 0.0005;

}  // namespace vorn::datastore::capabilities
