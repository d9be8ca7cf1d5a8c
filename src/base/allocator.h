#pragma once

namespace ravlin::base {

// Keeps the C library's allocator from handing memory back to the system on
// every free of a block of 64 KiB or more, which the server does all the
// time: the SQLite writer's statement journal is such a block, allocated and
// freed by each statement of a batch. With the defaults, whether a free
// trims depends on how the heap happens to be laid out, and when it does,
// each trim is a madvise that flushes every core's TLB and each next
// allocation faults its pages in again: on a loaded server that doubled the
// writer's CPU time. The heap now keeps up to 1 MiB free at its top, and
// blocks below 1 MiB always come from the heap, so that the cost no longer
// depends on the layout. Call once, before the server starts its threads.
void TuneAllocatorForServer();

}  // namespace ravlin::base
