// What the platform bodies of CoSystem share. Internal to osal.
#pragma once

namespace Vantle::systemFigures {

// Writes the figure where it is wanted (a non-null target).
void store(unsigned long* target, unsigned long value);

}  // namespace Vantle::systemFigures
