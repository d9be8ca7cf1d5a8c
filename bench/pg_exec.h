#pragma once

#include <string>

#include "base/result.h"

namespace ravlin::bench {

// `url` with its database name replaced by `name`.
base::Result<std::string> WithDatabase(const std::string& url, const std::string& name);

// True when the URL's host is on this machine (loopback or a local socket).
bool IsLoopbackPgURL(const std::string& url);

// Runs `sql` (one or more statements, no parameters) on a fresh connection.
base::Error PgExec(const std::string& url, const std::string& sql);

// The first column of the first row of `sql`, as text; empty when no row.
base::Result<std::string> PgQueryText(const std::string& url, const std::string& sql);

}  // namespace ravlin::bench
