// Prints the network.cfg path the configuration would read, for the tests of a program
// installed set-user-ID.
#include <unistd.h>

#include <cstdio>

#include "CoNetworkConfig.h"

int main() {
    std::printf("euid=%d path=%s\n", static_cast<int>(geteuid()),
                Vantle::CoNetworkConfig::getConfigFileName());
    std::fflush(stdout);
    return 0;
}
