// How the library's tests show the values of failed expectations.
#pragma once

#include <ostream>

#include "discovery/VantleDaemonInfo.h"

// A description as its attribute stream.
inline void PrintTo(const VantleDaemonInfo& info, std::ostream* out) {
    *out << info.toAttrStream().str();
}
