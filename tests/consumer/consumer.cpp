// A program of a Vantle user, built against an installed Vantle (check-install builds it
// with the CMake package and with pkg-config). It includes only the public headers.
#include <cstdio>
#include <cstring>

#include "Vantle/Vantle.h"

int main(int argc, char** argv) {
    // Starting the client API opens sockets, so the check never asks for it; the call is
    // here so that the link needs everything a real program needs.
    if (argc > 1 && std::strcmp(argv[1], "--start") == 0) {
        VantleClient client(true);
        return client.init() ? 0 : 1;
    }
    const VantleServerId server("stone1:PELIX");
    const VantleClipFormat format(16, 8, 24, 3, 384ul, 25.0f, 1.0f,
                                  VantleClipFormat::SCAN_FORMAT_PROGRESSIVE, "rgb", nullptr,
                                  nullptr);
    std::printf("server %s on %s, frames of %lu bytes\n", server.getDB(), server.getIPAddr(),
                format.frameBufferSize());
    return 0;
}
