// macOS cannot show the file-creation mask without setting it.
#include "CoUmask.h"

namespace Vantle {

bool CoUmask::readCurrent(unsigned&) {
    return false;
}

}  // namespace Vantle
