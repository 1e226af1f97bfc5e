// Test seam of the look-ups of host names (VantleNamedHost): what asks the name service and
// what starts a look-up thread can be replaced, so that a name service that holds a name
// until the test lets it go, and a program that can start no more threads, which this
// machine does not produce on demand, can be shown; and a test can see how many callers
// wait for a look-up, to stop one once it waits. Not part of the library's interface. Set
// them while no look-up runs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace nameLookUpSeam {

// True with the numeric address of the name in `answer`, or false with why not.
using AskFunction = bool (*)(const std::string& name, std::string& answer);
// Runs `work` on a thread of its own, or throws (std::system_error, as std::thread does).
using StartFunction = void (*)(std::function<void()> work);

// Null restores the name service.
void setAsk(AskFunction ask);
// Null restores std::thread.
void setStart(StartFunction start);

// The callers that wait for a look-up now.
std::size_t waiting();
// The look-up threads that run now.
std::size_t threads();

}  // namespace nameLookUpSeam
