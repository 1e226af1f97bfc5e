// What the platform bodies of CoSystem share. Internal to osal.
#pragma once

namespace Vantle::systemFigures {

// Writes the figure where it is wanted (a non-null target).
void store(unsigned long* target, unsigned long value);

// The eight outputs of CoSystem::getSystemMemoryInfo, in its order.
using MemoryOutputs = unsigned long* const[8];
// Whether one of them is wanted.
bool anyWanted(const MemoryOutputs& outputs);
// Sets every wanted one to 0.
void zero(const MemoryOutputs& outputs);

}  // namespace Vantle::systemFigures
