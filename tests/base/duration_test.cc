/*
 * Runs tables of texts through the duration parser and checks the exact nanosecond count or the
 * exact error message, with emphasis on the limits of a signed 64-bit count.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace ravlin::base {
namespace {

using std::chrono::nanoseconds;

TEST(ParseDuration, Valid) {
  struct Case {
    const char* text;
    int64_t nanos;
  };
  // Zero is the one number that needs no unit. Terms add up: 1h2m3s is 3723 seconds, and 4ms5us6ns
  // supplies the last nine digits. 2^63 ns fits only with a minus sign, and 2562047 hours is the
  // largest whole number of hours that fits.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"30s", 30'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5m", 90'000'000'000},
      {"500ms", 500'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"+5s", 5'000'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"3\xC2\xB5s", 3000},  // micro sign
      {"3\xCE\xBCs", 3000},  // Greek mu
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"0s", 0},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h", 2562047LL * 3600 * 1'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    // ASSERT, because the value is read next and a failed result has none.
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->count(), c.nanos);
  }
}

TEST(ParseDuration, Invalid) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A unit is everything up to the next digit or dot, so `1m-1s` reports the unit `m-` and `30 s`
  // reports one with a leading space.
  const Case cases[] = {
      {"30", "time: missing unit in duration \"30\""},
      {"30 s", "time: unknown unit \" s\" in duration \"30 s\""},
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"1m-1s", "time: unknown unit \"m-\" in duration \"1m-1s\""},
      // Two terms of 2^63 ns each add up to 2^64, past what the sum can hold.
      {"9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"9223372036854775808ns9223372036854775808ns\""},
      {"-9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"-9223372036854775808ns9223372036854775808ns\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), c.message);
  }
}

}  // namespace
}  // namespace ravlin::base
