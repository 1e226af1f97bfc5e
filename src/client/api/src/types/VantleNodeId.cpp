/*
 * Stores a text as a node id without checking its form.
 */
#include "Vantle/VantleNodeId.h"

VantleNodeId::VantleNodeId(const char* id) : _id(id) {}

VantleNodeId::VantleNodeId(const VantleStr& id) : _id(id) {}
