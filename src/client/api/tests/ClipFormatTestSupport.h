// Every field of a clip format in one line, so that a test compares whole formats and a
// failure shows which field differs.
#pragma once

#include <sstream>
#include <string>

#include "Vantle/VantleClipFormat.h"

namespace Vantle::test {

inline std::string describe(const VantleClipFormat& f) {
    std::ostringstream out;
    out << "w=" << f.width() << " h=" << f.height() << " bpp=" << f.bitsPerPixel()
        << " nch=" << f.numChannels() << " size=" << f.frameBufferSize()
        << " rate=" << f.frameRate() << " ratio=" << f.pixelRatio()
        << " scan=" << static_cast<int>(f.scanFormat()) << " fmt='" << f.formatTag() << "' metag='"
        << f.metaDataTag() << "' meta='" << f.metaData() << "' cs='" << f.colourSpace() << "'";
    return out.str();
}

}  // namespace Vantle::test
