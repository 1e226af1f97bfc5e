// The C library's decimal conversions (atoi, atol) for texts that come from a peer:
// the same results, but defined for every text, where atoi and atol are undefined when
// the number does not fit. Stateless: safe from any thread.
#pragma once

namespace Vantle {

// Leading white space, an optional sign, then digits; 0 when there are none. A number
// beyond int is clamped to INT_MIN or INT_MAX. `text` may be null (0).
int rcTextToInt(const char* text);

// The same for long, clamped to LONG_MIN or LONG_MAX.
long rcTextToLong(const char* text);

// The same for the bytes [begin, end) only: nothing past `end` is read, so a number
// cannot run into a neighbouring field.
long rcTextToLong(const char* begin, const char* end);

// True when `text` starts, after optional white space and sign, with a digit.
bool rcTextHasNumber(const char* text);

}  // namespace Vantle
