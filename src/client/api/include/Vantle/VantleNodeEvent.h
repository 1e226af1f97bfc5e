// One event that a server reported on a node: the node's ID, the event type and its
// details. The event monitor builds one from each event a server sends and hands it to
// the registered handlers.
//
// A value: one thread at a time per object; different events freely in parallel.
#pragma once

#include "Vantle/VantleDictionary.h"
#include "Vantle/VantleExport.h"
#include "Vantle/VantleNodeId.h"
#include "Vantle/VantleStr.h"

class VANTLE_API VantleNodeEvent {
public:
    // What a client implements to receive node events. notify runs on the event
    // monitor's thread (the last events of a server handle being destroyed, on the
    // destroying thread), with no lock of the library held: it may query its own server
    // handle and use any other, but must not register, unregister or destroy on its own.
    class VANTLE_API Handler {
    public:
        virtual ~Handler();
        virtual void notify(const VantleNodeEvent& event) = 0;
    };

    // Takes the three parts: the ID and the type given are left empty, the details
    // given are left as a moved-from dictionary.
    VantleNodeEvent(VantleNodeId&& nodeId, VantleStr&& type, VantleDictionary&& details);

    const VantleNodeId& getNodeId() const { return _nodeId; }
    const VantleStr& getType() const { return _type; }
    const VantleDictionary& getDetails() const { return _details; }

    // The same node ID text (up to its end as a C text), the same type bytes and equal
    // details.
    bool operator==(const VantleNodeEvent& other) const;
    bool operator!=(const VantleNodeEvent& other) const { return !(*this == other); }

private:
    VantleNodeId _nodeId;
    VantleStr _type;
    VantleDictionary _details;
};
