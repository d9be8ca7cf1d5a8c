#pragma once

#include <cstddef>
#include <cstdint>

namespace ravlin::http {

// Descriptors kept for everything but client connections: up to 128 refused
// connections lingering while their 503 is read (LingeringCloser), the
// database (PostgreSQL: a pool of 25, the notification listener and a few
// batch writers; SQLite: a writer, readers and a checkpointer, each with its
// database and log files), standard streams, the listener, epoll and event
// descriptors, and room for files the libraries open now and then.
inline constexpr uint64_t kReservedDescriptors = 256;

// Raises the soft limit on open descriptors to the hard limit, and returns
// the soft limit in force afterwards (unchanged when raising failed).
uint64_t RaiseOpenFileLimit();

// The number of connections, at most `wanted`, that `openFiles` descriptors
// hold beside kReservedDescriptors; never less than 1.
size_t ConnectionsThatFit(uint64_t openFiles, size_t wanted);

}  // namespace ravlin::http
