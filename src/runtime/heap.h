#pragma once
// The process's heap (glibc's malloc) as a long-running server needs it: what heavy pages took
// goes back to the kernel once they are over.

namespace sitesrv::runtime {

// Call once at start-up, before any thread starts. Blocks of 128 KiB and more then always get
// a mapping of their own, unmapped when freed. By default glibc raises that threshold to the
// size of each such block freed, after which blocks of that size come from the heap and stay
// resident; the threshold pinned, the heap's trim threshold stays put as well. And small
// blocks are not kept apart in fast bins, which would hold the memory of many small blocks
// freed together.
void pinHeapThresholds();

// Gives the free pages of every arena of the heap back to the kernel, also those between
// blocks still in use. Takes the arenas' locks in turn: for a worker's idle moments.
void releaseFreeHeap();

}  // namespace sitesrv::runtime
