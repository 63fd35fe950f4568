// A small pool of threads kept for the life of the process, shared by the
// in-memory engine's large scans (filters over columns, vector rankings).
// A job is split into parts numbered from 0; the calling thread takes
// parts too, so a job never waits for a free thread, and a job started
// while another one runs (from a second thread) runs wholly on its caller.
// A job may also be started without a waiting caller (start_parts): the
// pool's threads take every part and the last one to finish reports.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>

namespace vorn::core::in_memory {

// The most parts a job runs at once: the machine's cores, at most 16 (a
// large scan is bound by memory only near there, and more threads keep a
// larger share of cores that other programs use too).
std::size_t parallel_width();

// Runs fn(part) for every part in [0, parts) and returns when all are done.
// When parts throw, the exception of the lowest-numbered one is rethrown
// (a caller that gives each part a contiguous slice of its rows in order
// thus sees the error of the first failing row, as a serial loop would).
void run_parts(std::size_t parts, const std::function<void(std::size_t)>& fn);

// Starts fn(part) for every part in [0, parts) on the pool's threads and
// returns at once; the thread that finishes the last part then calls
// done(error), error being the exception of the lowest-numbered part that
// threw (null when none did). Neither may throw out of the pool: an
// exception leaving done() ends the process. Returns false, with nothing
// started, when the pool is running another job or has no threads (the
// caller then runs the work another way).
bool start_parts(std::size_t parts, std::function<void(std::size_t)> fn, std::function<void(std::exception_ptr)> done);

// How many parts a scan of `items` items takes: one per `per_part` items at
// least, at most parallel_width().
std::size_t parts_for(std::size_t items, std::size_t per_part);

}  // namespace vorn::core::in_memory
