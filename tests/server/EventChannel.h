// The event channel of the test server: the registrations that clients made with
// "RegisterEvents" and the "NodeEvent" calls back to them. Events go out when the tree
// changes (a node created under a parent, renamed or destroyed) and on demand: the method
// "SendTestEvents" (Node, Count, Threads, Type) makes that many server threads each send
// Count events of the node to every registration of it, each event's details holding
// "Thread" and "Seq", and answers once all were delivered ("sent N failed M").
//
// Used by the one thread that runs the server's loop; the sending threads are joined
// before the call that started them returns.
#pragma once

#include <string>
#include <vector>

#include "rcServerContext.h"

namespace Vantle::test {

class EventChannel {
public:
    // Adds "SendTestEvents" to the server.
    void registerOn(rcServerContext& server);
    // Seen after every successful call of `method` with `value` from a client at `peer`.
    void afterCall(const std::string& method, const std::string& value, const std::string& peer);

private:
    struct Registration {
        std::string host;
        int port;
        int connection;
        std::string node;
    };
    static bool sendTestEvents(void* target, const rcMethod& method, const rcParam::Array& args,
                               rcParam& result);
    // Sends one event to every registration of the node; the count of failed calls.
    unsigned send(const std::string& node, const std::string& type, const std::string& details);

    std::vector<Registration> _registrations;
};

}  // namespace Vantle::test
