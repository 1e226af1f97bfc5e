// Test seam of the API's start: the step that starts the network layer can be replaced, so
// that a start whose network layer fails (no netlink socket, no interface list), which this
// machine does not produce, can be shown, and so that a test can watch the step run. Not
// part of the library's interface. Set it while the API is stopped.
#pragma once

namespace networkStartSeam {

using StartFunction = bool (*)();

// Null restores the real start.
void setNetworkStart(StartFunction start);

}  // namespace networkStartSeam
