// The clock of the test server's timers (late replies, paced datagrams): monotonic, so
// that a change of the system time neither hurries nor holds them.
#pragma once

#include <chrono>

namespace Vantle::test {

using Clock = std::chrono::steady_clock;

}  // namespace Vantle::test
