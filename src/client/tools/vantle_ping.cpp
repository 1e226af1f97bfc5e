// Pings a server named by host, port, database type or storage ID:
// vantle_ping [-h <host/port/database>] [-s <storage ID>] [-t <timeout ms>]
#include <climits>
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

namespace {

// Builds the whole help text in one string and writes it with a single call at the end. Lines that
// contain a value go through format and bring their own newline, while fixed ones go through the
// line helper, which adds it.
void usage(const char* argv0, unsigned timeoutMs) {
    // The program pointer refers to this string's buffer, so the string must stay alive and
    // unchanged until the last format call.
    const std::string name = VantleTool::baseName(argv0);
    const char* program = name.c_str();
    std::string text;
    const auto line = [&text](const std::string& part) { text += part + "\n"; };
    text += VantleTool::format(
        "Usage: %s [-h <host/port/database>] [-s <storage ID>] [-t <timeout ms>]\n", program);
    line("\nOptions\n");
    text += VantleTool::format("  -h <host name|IP address>[:[<port>|<database>]] (default:%s)\n",
                               "127.0.0.1");
    line("    IP address: IPv4 address in the form of ###.###.###.###");
    line("    Host name:  Any network resolvable host name.");
    text += VantleTool::format(
        "                If 'ping hostname' does not work, %s won't work either.\n", program);
    line("    Port:       TCP node port of the service.");
    line("    Database:   Vantle Database type (PELIX, Tumbrel, Portico).\n");
    line("  -s <storage ID>");
    line("    The storage ID is a persistent identifier that can be used to find a");
    line("    specific server instance on a specific machine, and is guaranteed to");
    line("    be constant no matter the network configuration.\n");
    text += VantleTool::format("  -t <timeout in ms> (default: %u)\n", timeoutMs);
    line("\nExamples\n");
    line(" Ping local host PELIX vantle server");
    text += VantleTool::format("\n   %s -h locahost:PELIX\n", program);
    line("\n   * Will rely on self-discovery since database type is specified.");
    line("\n Ping local host Tumbrel Manager directly");
    text += VantleTool::format("\n   %s -h locahost:7347\n", program);
    line("\n   * Will not rely on self-discovery since port is specified.");
    line("\n Ping remote Vantle Portico server");
    text += VantleTool::format("\n   %s -h vantle.example.com:Portico\n", program);
    line("\n   * Will rely on self-discovery since database type is specified.");
    line("\n Ping using storage ID");
    text += VantleTool::format("\n   %s -s PELIX-123\n", program);
    line("\n   * Will rely on self-discovery since storage ID is specified.");
    line("");
    VantleTool::writeOut(text);
}

}  // namespace

// Turns -h, -s and -t into a server ID and a timeout, pings once and reports under the name the
// user gave.
int main(int argc, char** argv) {
    // Starts empty, with no default address, so that the callback can tell a missing -h from a
    // given one.
    std::string host;
    std::string storageId;
    // Wider than the unsigned that ping takes, so the range check below can cover 0 to UINT_MAX
    // and the later casts lose nothing.
    long long timeoutMs = 30000;
    // Captured by reference: the help shows the variable's value at the time it is printed.
    VantleTool::Tool tool(argc, argv, [&timeoutMs](const char* program) {
        usage(program, static_cast<unsigned>(timeoutMs));
    });
    // An empty -h is the default: 127.0.0.1, or none when a storage ID is given.
    tool.server('h', host, true)
        .number('t', timeoutMs, 0LL, static_cast<long long>(UINT_MAX))
        .text('s', storageId);
    return tool.run([&](VantleTool::Session&) {
        const std::string target = host.empty() && storageId.empty() ? "127.0.0.1" : host;
        VantleServerId id(target.c_str());
        // Set on top of the host, so when both options are given the ID carries both, and the
        // messages below name the host.
        if (!storageId.empty())
            id.storageId = storageId.c_str();
        VantleServerHandle server(id);
        // The server as it was named: the host pinged, or the storage ID looked for.
        const std::string& name = host.empty() && !storageId.empty() ? storageId : target;
        if (!server.ping(static_cast<unsigned>(timeoutMs)))
            return VantleTool::fail("Ping to Vantle host '%s' failed: %s.\n", name.c_str(),
                                    server.lastError());
        VantleTool::print("Ping to Vantle host '%s' successful.\n", name.c_str());
        return 0;
    });
}
