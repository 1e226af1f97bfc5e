// Which platform bodies a test program runs against: the macOS ones on macOS and in the
// check build of VANTLE_MACOSX_BODIES on Linux, else the Linux ones. Tests of behaviour
// that differs between the two look here.
#pragma once

namespace Vantle::test {

#if defined(VANTLE_MACOSX_BODIES)
constexpr bool kMacOSXBodies = true;
#else
constexpr bool kMacOSXBodies = false;
#endif

}  // namespace Vantle::test
