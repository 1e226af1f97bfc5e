// Pings a server named by host, port, database type or storage ID:
// vantle_ping [-h <host/port/database>] [-s <storage ID>] [-t <timeout ms>]
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "CoFilePath.h"
#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolSupport.h"

namespace {

void usage(const char* argv0, unsigned timeoutMs) {
    const std::string name = Vantle::CoFilePath(argv0).baseName();
    const char* program = name.c_str();
    std::printf("Usage: %s [-h <host/port/database>] [-s <storage ID>] [-t <timeout ms>]\n",
                program);
    std::puts("\nOptions\n");
    std::printf("  -h <host name|IP address>[:[<port>|<database>]] (default:%s)\n", "127.0.0.1");
    std::puts("    IP address: IPv4 address in the form of ###.###.###.###");
    std::puts("    Host name:  Any network resolvable host name.");
    std::printf("                If 'ping hostname' does not work, %s won't work either.\n",
                program);
    std::puts("    Port:       TCP node port of the service.");
    std::puts("    Database:   Vantle Database type (PELIX, Tumbrel, Portico).\n");
    std::puts("  -s <storage ID>");
    std::puts("    The storage ID is a persistent identifier that can be used to find a");
    std::puts("    specific server instance on a specific machine, and is guaranteed to");
    std::puts("    be constant no matter the network configuration.\n");
    std::printf("  -t <timeout in ms> (default: %u)\n", timeoutMs);
    std::puts("\nExamples\n");
    std::puts(" Ping local host PELIX vantle server");
    std::printf("\n   %s -h locahost:PELIX\n", program);
    std::puts("\n   * Will rely on self-discovery since database type is specified.");
    std::puts("\n Ping local host Tumbrel Manager directly");
    std::printf("\n   %s -h locahost:7347\n", program);
    std::puts("\n   * Will not rely on self-discovery since port is specified.");
    std::puts("\n Ping remote Vantle Portico server");
    std::printf("\n   %s -h vantle.example.com:Portico\n", program);
    std::puts("\n   * Will rely on self-discovery since database type is specified.");
    std::puts("\n Ping using storage ID");
    std::printf("\n   %s -s PELIX-123\n", program);
    std::puts("\n   * Will rely on self-discovery since storage ID is specified.");
    std::puts("");
}

}  // namespace

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();

    std::string host;
    std::string storageId;
    long long timeoutMs = 30000;
    int option;
    while ((option = getopt(argc, argv, "h:t:s:")) != -1) {
        switch (option) {
            case 'h':
                host = optarg;
                break;
            case 's':
                storageId = optarg;
                break;
            case 't':
                if (!VantleTool::parseNumber('t', optarg, 0LL, static_cast<long long>(UINT_MAX),
                                             timeoutMs)) {
                    usage(argv[0], static_cast<unsigned>(timeoutMs));
                    return 1;
                }
                break;
            default:
                usage(argv[0], static_cast<unsigned>(timeoutMs));
                return 1;
        }
    }

    VantleClient client(false);
    if (!VantleTool::startClient(client))
        return 1;
    const std::string target = host.empty() && storageId.empty() ? "127.0.0.1" : host;
    VantleServerId id(target.c_str());
    if (!storageId.empty())
        id.storageId = storageId.c_str();
    VantleServerHandle server(id);
    const std::string& name = host.empty() ? storageId : host;
    if (!server.ping(static_cast<unsigned>(timeoutMs))) {
        std::fprintf(stderr, "Ping to Vantle host '%s' failed: %s.\n", name.c_str(),
                     server.lastError());
        return 1;
    }
    std::printf("Ping to Vantle host '%s' successful.\n", name.c_str());
    return 0;
}
