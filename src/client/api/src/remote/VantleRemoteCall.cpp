/*
 * Funnels remote calls into one callMethod of the connection: the form that returns a string uses
 * the one with a reply argument, which fills in the default times and passes on to the
 * six-argument form.
 */
#include "remote/VantleRemoteCall.h"

namespace VantleRemoteCall {

void call(VantleClientConnection& connection, const char* method, const std::string& params,
          std::string& reply) {
    call(connection, method, params, reply,
         static_cast<unsigned>(VantleClientConnection::getDefaultCallTimeoutMs()),
         static_cast<unsigned>(VantleClientConnection::getDefaultConnectionRetryTimeoutMs()));
}

void call(VantleClientConnection& connection, const char* method, const std::string& params,
          std::string& reply, unsigned callTimeoutMs, unsigned retryMs) {
    // The connect time-out stays the default even for callers that choose their own call and retry
    // times.
    connection.callMethod(
        method, params.c_str(), true, reply, callTimeoutMs,
        static_cast<unsigned>(VantleClientConnection::getDefaultConnectionTimeoutMs()), retryMs);
}

std::string call(VantleClientConnection& connection, const char* method,
                 const std::string& params) {
    std::string reply;
    call(connection, method, params, reply);
    return reply;
}

}  // namespace VantleRemoteCall
