// The node and server-level methods of the test server on its node port: each request
// read from the wire (positional fields split and unquoted as a server does, or an
// attribute stream), answered from the node tree, and the reply written in the form of
// the method. A method exists only from the protocol version that brought it, so a server
// started with an older --protocol-version answers "Unknown method: <name>" as an old
// server does. --reply-with METHOD=TEXT makes a method answer TEXT, whatever it is asked
// (--reply-repeat METHOD=N*TEXT adds TEXT N times over, for a reply of many MiB);
// --fail-request METHOD=TEXT makes it fail when its parameter holds TEXT.
//
// Used by the one thread that runs the server's loop.
#pragma once

#include "rcParam.h"
#include "rcServerContext.h"

namespace Vantle::test {

class NodePort;

class NodeMethods {
public:
    // Registers on the port every method that the server's protocol version has.
    static void registerAll(NodePort& port);

private:
    // The callback of every method: its handler's reply, or its canned one.
    static bool dispatch(void* target, const rcMethod& method, const rcParam::Array& args,
                         rcParam& result);
};

}  // namespace Vantle::test
