#pragma once

namespace ravlin::store {

// The name of a SQLite VFS that is the default one with a single change: the
// frames a transaction appends to its write-ahead log are gathered in memory
// and reach the file as one write when the log is synced (or read, resized
// or closed), instead of two writes per page. On a virtual disk a sync after
// one large write costs a fraction of a sync after hundreds of small ones.
// Durability is unchanged: nothing is acknowledged before the sync, and the
// sync writes everything first. Registered on first use; nullptr when the
// default VFS could not be wrapped (the caller then uses the default).
const char* CoalescingVfsName();

}  // namespace ravlin::store
