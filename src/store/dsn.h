#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace ravlin::store {

// The driver ("sqlite" or "postgres") and the connection string a database
// setting names. "postgres://" and "postgresql://" strings go to PostgreSQL
// whole; "sqlite://path" names the file path; anything else is a file path.
// The prefix tests are exact and case-sensitive.
std::pair<std::string, std::string> parseDSN(std::string_view dsn);

// The setting fit for a log line: every password it carries replaced by
// "xxxxx": a URL's (postgres://user:xxxxx@host/db), a URL query parameter's
// (?password=xxxxx, sslpassword too) and a key/value pair's (password=xxxxx,
// quoted or not). Everything else comes back unchanged.
std::string MaskDSNPassword(std::string_view dsn);

// `text` with every secret of `dsn` (as MaskDSNPassword finds them, in their
// raw, undecoded form) replaced by "xxxxx" wherever it appears: for a message
// of the client library, which quotes a connection string, or the part of it
// that it could not read, as it was given. In a URL each piece of a secret
// between unescaped "@"s goes too, as the library splits the password there.
// Every occurrence goes, so a short password may hide more than itself.
std::string HideDSNSecrets(std::string_view text, std::string_view dsn);

// `query` with each "?" turned into "$1", "$2", ... for "postgres"; unchanged
// for any other driver. Quotes and comments are not looked at.
std::string rebindFor(std::string_view driver, std::string_view query);

}  // namespace ravlin::store
