#include "remote/VantleRemoteCall.h"

namespace VantleRemoteCall {

std::string call(VantleClientConnection& connection, const char* method,
                 const std::string& params) {
    return call(
        connection, method, params,
        static_cast<unsigned>(VantleClientConnection::getDefaultCallTimeoutMs()),
        static_cast<unsigned>(VantleClientConnection::getDefaultConnectionRetryTimeoutMs()));
}

std::string call(VantleClientConnection& connection, const char* method, const std::string& params,
                 unsigned callTimeoutMs, unsigned retryMs) {
    std::string reply;
    connection.callMethod(
        method, params.c_str(), true, reply, callTimeoutMs,
        static_cast<unsigned>(VantleClientConnection::getDefaultConnectionTimeoutMs()), retryMs);
    return reply;
}

}  // namespace VantleRemoteCall
