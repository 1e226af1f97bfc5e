// What the handles need of the API's lifecycle, and the seam through which the tests make
// the start of the network layer fail.
//
// Safe from any thread.
#pragma once

namespace VantleClientLifecycle {

// The use count is above 0: handles may work.
bool started();

// The step that starts the network layer; null restores the real one. Tests only, while
// the API is stopped.
void setNetworkStartForTest(bool (*start)());

}  // namespace VantleClientLifecycle
