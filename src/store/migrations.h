#pragma once

#include <string>
#include <vector>

namespace ravlin::store {

// One entry of a migration directory: a file with its text, or a directory
// (whose text is empty and which Migrate skips).
struct MigrationEntry {
  std::string name;
  bool is_dir = false;
  std::string text;
};

// A read-only directory of migration files compiled into the executable.
// `dir` is the directory the entries live in ("migrations/sqlite", ...).
struct MigrationSet {
  std::string dir;
  std::vector<MigrationEntry> entries;
};

// The sets shipped for each dialect. Never destroyed; safe from any thread.
const MigrationSet& sqliteMigrations();
const MigrationSet& postgresMigrations();

}  // namespace ravlin::store
