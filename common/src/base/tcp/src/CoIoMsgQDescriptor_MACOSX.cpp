// The buffer setting of local sockets on macOS, whose local sockets start with buffers of
// a few KiB: unset means 160 KiB each way.
#include "CoSocketPlatform.h"

namespace Vantle {

namespace {

const int s_bufferSizeKiB = readLocalSocketBufferSetting(160);

}  // namespace

int localSocketBufferKiB() {
    return s_bufferSizeKiB;
}

}  // namespace Vantle
