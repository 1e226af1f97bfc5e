#include "CoUmask.h"

#include <sys/stat.h>

#include <atomic>

namespace Vantle {

namespace {

std::atomic<unsigned>& initialMask() {
    static std::atomic<unsigned> mask{CoUmask::getCurrent()};
    return mask;
}

// Records the mask the process started with.
const bool s_initialRecorded = (initialMask(), true);

}  // namespace

unsigned CoUmask::getInitial() {
    return initialMask().load();
}

unsigned CoUmask::getCurrent() {
    unsigned mask = 0;
    if (readCurrent(mask))
        return mask;
    // Only where the platform cannot tell: the mask is 0 for an instant, so a file that
    // another thread creates meanwhile gets no mask.
    mask = umask(0);
    if (mask != 0)
        umask(mask);
    return mask;
}

unsigned CoUmask::setCurrent(unsigned mask) {
    const unsigned previous = umask(mask);
    initialMask() = mask;
    return previous;
}

CoUmask::Guard::Guard(unsigned mask) : _previous(setCurrent(mask)) {}

CoUmask::Guard::~Guard() {
    setCurrent(_previous);
}

}  // namespace Vantle
