// A unit built as a release build of another project might be: with NDEBUG defined.
// The assertions of this library stay in it all the same.
#define NDEBUG 1
#include "zkAssert.h"

void assertPositiveInNdebugUnit(int value) {
    ZK_ASSERT(value > 0);
}
