// The buffer setting of local sockets on Linux: unset leaves the system's sizes.
#include "CoSocketPlatform.h"

namespace Vantle {

namespace {

const int s_bufferSizeKiB = readLocalSocketBufferSetting(0);

}  // namespace

int localSocketBufferKiB() {
    return s_bufferSizeKiB;
}

}  // namespace Vantle
