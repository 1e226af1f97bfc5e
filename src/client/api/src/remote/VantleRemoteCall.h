// The calling pattern shared by the client's API objects: one synchronous remote call on
// the server's pooled connection with the default time-outs, inside a guarded section
// whose failure becomes the object's last error.
//
// Used by the thread that owns the API object (its server handle's mutex).
#pragma once

#include <exception>
#include <string>

#include "CoException.h"
#include "connection/VantleClientConnection.h"
#include "types/VantleBaseInterface.h"

namespace VantleRemoteCall {

// Runs `body`; a CoException or a standard exception leaving it becomes the last error
// of `api` and the result false.
template <class Body>
bool guarded(VantleBaseInterface& api, Body&& body) {
    try {
        body();
        return true;
    } catch (const Vantle::CoException& e) {
        api.setLastError(e.what());
    } catch (const std::exception& e) {
        api.setLastError(e.what());
    }
    return false;
}

// Calls `method` with `params` and waits for its reply in `reply`, with the default call
// time-out (or `callTimeoutMs`), connect time-out and retry time (or `retryMs`); throws
// what the connection throws.
void call(VantleClientConnection& connection, const char* method, const std::string& params,
          std::string& reply);
void call(VantleClientConnection& connection, const char* method, const std::string& params,
          std::string& reply, unsigned callTimeoutMs, unsigned retryMs);
// The same, the reply returned.
std::string call(VantleClientConnection& connection, const char* method, const std::string& params);

}  // namespace VantleRemoteCall
