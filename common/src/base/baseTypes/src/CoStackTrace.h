// Stack traces of the calling thread, used by failed assertions and debug traces.
// Safe to call from several threads.
#pragma once

#include <string>
#include <vector>

namespace Vantle {

// The most frames a trace takes, whatever depth is asked for (the frame buffer lives on
// the stack).
constexpr unsigned kMaxStackTraceDepth = 512;

// Fills `out` with one line per frame of the caller ("#002 <frame>", ...), up to `depth`
// frames counted from the tracing function itself.
void CoStackTraceGet(std::vector<std::string>& out, unsigned depth);

// Prints the caller's frames between banners, after `header` when it is not null,
// through `print` (printf when null).
void CoStackTracePrint(unsigned depth, const char* header, int (*print)(const char*, ...));

}  // namespace Vantle
