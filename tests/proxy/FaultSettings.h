// The faults of the fault proxy and where it forwards to: read from its command line at
// start and from its control file whenever that changes. A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vantle::test {

struct FaultSettings {
    // Where accepted connections go; 0: nowhere yet (connections wait, as in a black hole).
    std::string targetHost = "127.0.0.1";
    int targetPort = 0;

    // Every chunk is held this long, plus a random part of up to jitterMs, before it is
    // passed on; order is kept.
    int latencyMs = 0;
    int jitterMs = 0;
    // Bytes per second in each direction of each connection; 0: no limit.
    std::int64_t bandwidth = 0;
    // Bytes are passed on in writes of at most this many, each a segment of its own,
    // with sliceGapUs between two of them; 0: as they come.
    int slice = 0;
    int sliceGapUs = 0;
    // Connections are accepted and then nothing moves either way (not even a connection
    // to the target for new ones); when it is switched off they are reset, and what they
    // held is never passed on.
    bool blackHole = false;
    // After this many bytes passed on (both directions together, counted from the
    // connection's start or from when the faults last changed) the client's side is reset
    // (resetAfter) or closed (closeAfter); below 0: never.
    std::int64_t resetAfter = -1;
    std::int64_t closeAfter = -1;

    // Switches as words ("--latency-ms", "20", ...). False with `error` set on a word
    // that is no switch or a value that is no number in range; `out` is then unchanged.
    static bool parse(const std::vector<std::string>& words, FaultSettings& out,
                      std::string& error);
    // The usage text of the switches.
    static const char* usage();
};

}  // namespace Vantle::test
