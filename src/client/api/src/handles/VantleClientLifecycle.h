// What the handles need of the API's lifecycle (its test seam: seams/NetworkStartSeam.h).
//
// Safe from any thread.
#pragma once

namespace VantleClientLifecycle {

// The use count is above 0: handles may work.
bool started();

}  // namespace VantleClientLifecycle
