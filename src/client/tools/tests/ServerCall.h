// One remote call straight to a test server's node port, for making the server do what no
// tool asks of it in a test (send test events, give a clip more frames).
#pragma once

#include <string>

#include "rcAPI.h"

namespace Vantle::test {

// The reply's value, or the failure text.
inline std::string callServer(int nodePort, const char* method, const std::string& value,
                              unsigned timeoutMs = 60000) {
    rcAPI api;
    if (!api.connect("127.0.0.1", nodePort, 5000))
        return "no connection: " + api.getLastError();
    std::string reply;
    api.call(0, method, value.c_str(), true, reply, timeoutMs);
    return reply;
}

}  // namespace Vantle::test
