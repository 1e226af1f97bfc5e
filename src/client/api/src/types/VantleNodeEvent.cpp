/*
 * Takes over an event's parts by move and compares events by content.
 */
#include "Vantle/VantleNodeEvent.h"

#include <cstring>
#include <utility>

VantleNodeEvent::Handler::~Handler() = default;

VantleNodeEvent::VantleNodeEvent(VantleNodeId&& nodeId, VantleStr&& type,
                                 VantleDictionary&& details)
    : _nodeId(std::move(nodeId)), _type(std::move(type)), _details(std::move(details)) {}

bool VantleNodeEvent::operator==(const VantleNodeEvent& other) const {
    // Stops at the first difference, so details are compared only when id and type match.
    return std::strcmp(_nodeId.id(), other._nodeId.id()) == 0 && _type == other._type &&
           _details == other._details;
}
