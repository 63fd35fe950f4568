// A small pool of threads kept for the life of the process, shared by the
// in-memory engine's large scans (filters over columns, vector rankings).
// A job is split into parts numbered from 0; the calling thread takes
// parts too, so a job never waits for a free thread, and a job started
// while another one runs (from a second thread) runs wholly on its caller.
#pragma once

#include <cstddef>
#include <functional>

namespace vorn::core::in_memory {

// The most parts a job runs at once: the machine's cores, at most 8.
std::size_t parallel_width();

// Runs fn(part) for every part in [0, parts) and returns when all are done.
// When parts throw, the exception of the lowest-numbered one is rethrown
// (a caller that gives each part a contiguous slice of its rows in order
// thus sees the error of the first failing row, as a serial loop would).
void run_parts(std::size_t parts, const std::function<void(std::size_t)>& fn);

// How many parts a scan of `items` items takes: one per `per_part` items at
// least, at most parallel_width().
std::size_t parts_for(std::size_t items, std::size_t per_part);

}  // namespace vorn::core::in_memory
