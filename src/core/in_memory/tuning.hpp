// The in-memory engine's tuned constants, native core and glue alike: each
// threshold, size and count chosen by measurement, with what a larger and a
// smaller value costs. The figures are this machine's (a core of about 3 GHz);
// the sites that use a constant say how it is used.
#pragma once

#include <cstddef>

namespace vorn::core::in_memory {

// --- where an operation runs (the glue's placement rules, placement.hpp) -------------

// Writes and updates of at most this many chunks run on the loop's thread (3-6 us a chunk): larger
// holds the loop past a millisecond, smaller pays the worker hop (150-250 us) for writes done sooner inline.
inline constexpr std::size_t kInlineChunks = 32;
// A larger create converts its chunks between turns of the loop in slices of this many (2-2.5 us a
// chunk, 0.35 ms a slice): larger holds the loop longer at a time, smaller pays more turns.
inline constexpr std::size_t kSliceChunks = 128;
// ... and stores them in slices of this many (0.5 us a row, 0.1-0.15 ms a slice): larger holds the
// loop longer at a time, smaller pays more turns and more undo records per slice.
inline constexpr std::size_t kCommitChunks = 256;
// Native scans run inline while the store holds at most this many rows (a filtered read 0.25 ms, an
// 8-dimensional top-k 0.9 ms): larger holds the loop for milliseconds, smaller hops for scans shorter than the hop.
inline constexpr std::size_t kInlineRows = 20000;
// A filter reading columns only (about 1 ns a row and clause) scans inline up to this many rows:
// larger holds the loop for scans longer than the hop, smaller hops for scans shorter than it.
inline constexpr std::size_t kInlineColumnRows = std::size_t{1} << 18;
// Rows found on the loop are ordered there up to this many (a stable sort costs 0.4-0.6 us a row):
// larger holds the loop for the sort, smaller hops to sort a handful.
inline constexpr std::size_t kInlineOrderedRows = 1024;

// --- the scan pool and the interpreter's lock ----------------------------------------

// The scan pool's threads at most (one per allowed core up to this): larger takes cores and memory
// bandwidth from the calling threads for little gain, smaller leaves cores idle on large scans.
inline constexpr std::size_t kMaxScanThreads = 16;
// Scans of this many rows or more release the interpreter (rankings and fuzzy rankings at a quarter
// of it): smaller pays the release and retake on short scans, larger holds other Python threads up longer.
inline constexpr std::size_t kReleaseGilRows = 20000;

// --- filter scans --------------------------------------------------------------------

// Rows per part of a column-only filter scan split over the pool (a part about 0.1 ms): larger
// leaves threads idle on mid-sized scans, smaller pays a hand-off for less work than it costs.
inline constexpr std::size_t kColumnRowsPerPart = 32768;
// The same for a scan that reads rows (several times the cost of a column part): as above.
inline constexpr std::size_t kScanRowsPerPart = 8192;
// Rows a filter evaluates together from the typed columns (16-bit indices: at most 65,536): larger
// needs more stack and falls out of the first-level cache, smaller pays each block's setup more often.
inline constexpr std::size_t kFilterBlockRows = 512;
// A later entry of an AND reads only a block's rows still matching when fewer than 1/this of them
// are: larger reads whole blocks for fewer survivors, smaller gathers positions for many survivors.
inline constexpr std::size_t kAndNarrowingShare = 4;
// A block whose matches are fewer than 1/this of its rows lists them one by one, else every row is
// written branch-free: larger writes sparse blocks whole, smaller mispredicts branches on denser ones.
inline constexpr std::size_t kSparseBlockShare = 8;
// An id or text lookup narrows a scan when it names at most 1/this of the stored rows (an id walked
// costs cache misses, a column scan ns a row): larger scans where a lookup is sooner, smaller walks large answers.
inline constexpr std::size_t kNarrowingShare = 16;
// A text equality clause answers a scan from its postings when at most 1/this of the rows hold the
// text: larger scans every row where the postings are far fewer, smaller walks long postings.
inline constexpr std::size_t kPostingsShare = 4;
// A table of more than this many entries is compacted once fewer than 1/kCompactLiveShare of them
// are live: larger keeps more dead entries to skip, smaller compacts (copies every row) more often.
inline constexpr std::size_t kCompactMinEntries = 1024;
inline constexpr std::size_t kCompactLiveShare = 2;

// --- vector rankings and fuzzy rankings ----------------------------------------------

// Products per part of a ranking split over the pool (0.1-0.2 ms of a core): larger leaves threads
// idle on mid-sized rankings, smaller pays a hand-off and a merge of best rows per small part.
inline constexpr std::size_t kProductsPerPart = std::size_t{1} << 19;
// Parts per pool thread at most (taken as threads come free): larger merges more slices, smaller
// lets a thread that runs late on a busy machine hold the whole ranking up.
inline constexpr std::size_t kRankingPartsPerThread = 4;
// Products per helper thread of a split dot-product pass (0.5 ms of a core): larger leaves cores
// idle, smaller starts threads that cost more than they save.
inline constexpr std::size_t kDotWorkPerThread = std::size_t{1} << 21;
// Threads of a split dot-product pass at most: larger takes memory bandwidth for no gain, smaller
// leaves cores idle on long passes.
inline constexpr std::size_t kMaxDotThreads = 8;
// Rows per pool thread of a fuzzy ranking at least: larger leaves threads idle, smaller pays a
// hand-off for less distance work than it costs.
inline constexpr std::size_t kFuzzyRowsPerThread = 8192;

// --- stored rows, vectors and values -------------------------------------------------

// A block of the vector matrix holds at most this many rows and bytes (one row at least): larger
// costs a long embedding thousands of rows of room, smaller means more blocks to find and allocate.
inline constexpr std::size_t kMaxBlockRows = 4096;
inline constexpr std::size_t kMaxBlockBytes = std::size_t{4} << 20;
// A vector of more than a quarter of this many values (256 KiB) keeps a buffer of its own, not a
// place in its write's slab: larger keeps long vectors in slabs the process holds on to once freed
// (an allocation that large goes back to the system), smaller copies more vectors one by one.
inline constexpr std::size_t kSlabValues = std::size_t{1} << 18;
// Texts of at most this many bytes are interned as keys, this many texts at most (never freed):
// larger holds more memory for ever, smaller copies and compares more keys as texts.
inline constexpr std::size_t kMaxInternedLength = 128;
inline constexpr std::size_t kMaxInternedTexts = std::size_t{1} << 20;
// Slots of a thread's recent short texts, shared when one repeats, and the longest text shared:
// larger holds more texts alive per thread, smaller allocates a repeated value more often.
inline constexpr std::size_t kSharedTextSlots = 64;
inline constexpr std::size_t kMaxSharedTextLength = 32;
// Key lists a thread remembers to share between mappings written together: larger compares more
// lists per mapping, smaller makes a key list again when writes alternate between shapes.
inline constexpr std::size_t kRecentKeyLists = 4;

// --- a write's conversion ------------------------------------------------------------

// Slots and probes of a write's cache of converted metadata keys (per write, and per part of the
// pool's work): larger costs more room and probing per key, smaller converts shared keys again.
inline constexpr std::size_t kKeySlots = 64;
inline constexpr std::size_t kKeyProbes = 8;
// Vector elements per part of the pool's reading of a write's vector lists at least: larger leaves
// threads idle, smaller pays a hand-off for less reading than it costs.
inline constexpr std::size_t kValuesPerPart = std::size_t{1} << 16;
// Rows per part of the pool's conversion of plain rows at least: as above.
inline constexpr std::size_t kConvertRowsPerPart = 256;
// Writes of this many rows or more are converted by the pool while they are read: smaller pays the
// pool's start for short writes, larger reads mid-sized writes with the pool idle.
inline constexpr std::size_t kAlongsideRows = 4096;
// Rows read between two hand-overs to the converting threads: larger lets them wait longer at the
// start and the end, smaller wakes them more often.
inline constexpr std::size_t kHandOverRows = 256;
// The converting threads are 1/this of the pool's width (they keep up with the reading with room to
// spare): smaller takes cores and bandwidth from the reading thread, larger lets the conversion fall behind.
inline constexpr std::size_t kAlongsideWidthShare = 2;

// --- a write's storing ---------------------------------------------------------------

// Writes of this many rows or more store and index their rows on further threads while the dict is
// written: smaller pays the threads' start for short writes, larger writes mid-sized ones on one thread.
inline constexpr std::size_t kIndexAlongsideRows = 8192;
// Rows stored between two hand-overs to the storing and indexing threads: larger lets them wait
// longer, smaller wakes them more often.
inline constexpr std::size_t kIndexHandOverRows = 512;
// Creates of this many rows or more give the freed heap back to the system (malloc_trim): smaller
// pays the trim on short writes, larger leaves the slabs of mid-sized creates held by the process.
inline constexpr std::size_t kGiveBackRows = 1024;
// Structures of this many rows or more are freed on the freeing thread: smaller wakes it for what is
// freed sooner here, larger frees large tables on the calling thread.
inline constexpr std::size_t kFreeAsideRows = 8192;
// Structures handed over that may wait while another is freed (a dropped table and its index):
// larger holds more freed memory waiting, smaller makes a caller wait for the freeing thread.
inline constexpr std::size_t kMaxWaitingFrees = 2;

// --- updates ---------------------------------------------------------------------------

// The in-step checks of this many records or more are split over the pool: smaller pays hand-offs
// for checks done sooner here, larger checks large updates on one thread.
inline constexpr std::size_t kParallelChecks = 256;
// Records per part of those checks at least: larger leaves threads idle, smaller pays more hand-offs.
inline constexpr std::size_t kChecksPerPart = 128;
// Pool threads that check while the records are made, at most (reading vector lists is bound by
// memory bandwidth): larger slows the making down for no gain, smaller leaves more checks to the update.
inline constexpr std::size_t kAheadParts = 4;
// Records per block of those checks: larger lets a thread woken late hold the update up longer,
// smaller takes more blocks (an atomic each).
inline constexpr std::size_t kChecksPerBlock = 32;
// Records whose memory is asked for together (cache hints a level at a time): larger asks for more
// than the cache keeps until it is read, smaller overlaps fewer misses.
inline constexpr std::size_t kHintGroup = 16;

// --- listings and lookups ------------------------------------------------------------

// Rows ahead whose entry and chunk a listing asks for while it makes its list: larger asks for
// lines evicted before they are read, smaller overlaps fewer misses.
inline constexpr std::size_t kListPrefetchAhead = 16;
// Records an update of the full-text capability asks for ahead at once (kHintGroup at a time):
// larger asks for lines evicted before they are read, smaller makes more calls between records.
inline constexpr std::size_t kRecordGroup = 64;
// Owners whose engine a one-id lookup remembers, and whose reads it remembers (3.11 and 3.12):
// larger compares more slots per lookup, smaller reads afresh when more owners alternate.
inline constexpr std::size_t kServingSlots = 8;
inline constexpr std::size_t kRememberedOwners = 8;

}  // namespace vorn::core::in_memory
