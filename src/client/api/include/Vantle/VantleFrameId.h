// The identifier of a frame: an opaque text, as the server gave it or the user typed it.
//
// A value: one thread at a time per object; different objects freely in parallel.
#pragma once

#include "Vantle/VantleExport.h"
#include "Vantle/VantleStr.h"

class VANTLE_API VantleFrameId {
public:
    // A null pointer or an empty text gives the empty ID.
    VantleFrameId(const char* id = nullptr);  // NOLINT(google-explicit-constructor)
    VantleFrameId(const VantleStr& id);       // NOLINT(google-explicit-constructor)
    virtual ~VantleFrameId() = default;
    VantleFrameId(const VantleFrameId&) = default;
    VantleFrameId(VantleFrameId&&) noexcept = default;
    VantleFrameId& operator=(const VantleFrameId&) = default;
    VantleFrameId& operator=(VantleFrameId&&) noexcept = default;

    // Never null.
    const char* id() const { return _id.c_str(); }
    // A null pointer empties the ID.
    void setId(const char* id) { _id = id; }

private:
    VantleStr _id;
};
