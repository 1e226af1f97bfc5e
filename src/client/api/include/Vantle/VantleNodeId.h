// The identifier of a node: an opaque text, as the server gave it or the user typed it.
// Node IDs serve as keys of ordered maps.
//
// A value: one thread at a time per object; different objects freely in parallel.
#pragma once

#include "Vantle/VantleExport.h"
#include "Vantle/VantleStr.h"

class VANTLE_API VantleNodeId {
public:
    // A null pointer or an empty text gives the empty ID.
    VantleNodeId(const char* id = nullptr);  // NOLINT(google-explicit-constructor)
    VantleNodeId(const VantleStr& id);       // NOLINT(google-explicit-constructor)
    virtual ~VantleNodeId() = default;
    VantleNodeId(const VantleNodeId&) = default;
    VantleNodeId(VantleNodeId&&) noexcept = default;
    VantleNodeId& operator=(const VantleNodeId&) = default;
    VantleNodeId& operator=(VantleNodeId&&) noexcept = default;

    // Never null.
    const char* id() const { return _id.c_str(); }
    // A null pointer empties the ID.
    void setId(const char* id) { _id = id; }

    bool operator==(const VantleNodeId& other) const { return _id == other._id; }
    bool operator!=(const VantleNodeId& other) const { return !(_id == other._id); }
    bool operator<(const VantleNodeId& other) const { return _id < other._id; }

private:
    VantleStr _id;
};
