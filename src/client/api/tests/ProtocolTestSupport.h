// Small helpers of the tests of request texts and replies.
#pragma once

#include <functional>
#include <string>

#include "CoException.h"

namespace Vantle::test {

// The text of the CoException that `body` throws, or "" when it throws none.
inline std::string errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const CoException& e) {
        return e.what();
    }
    return "";
}

// One attribute-stream record: name, blank, length of the value, blank, value.
inline std::string rec(const std::string& name, const std::string& value) {
    return name + " " + std::to_string(value.size()) + " " + value;
}

}  // namespace Vantle::test
