/*
 * Stores a text as a frame id without checking its form.
 */
#include "Vantle/VantleFrameId.h"

VantleFrameId::VantleFrameId(const char* id) : _id(id) {}

VantleFrameId::VantleFrameId(const VantleStr& id) : _id(id) {}
