// Metadata of nodes: the names of the two metadata streams the tools use by default, and
// the blob, a metadata value that carries its format and version with its data. A blob is
// an attribute stream of the records "FORMAT", "VERSION_MAJOR", "VERSION_MINOR" and
// "DATA" (in that order when built from its parts), so that it travels as one text.
//
// VantleMetaData has no instances. A blob is a value: one thread at a time per object,
// readers included (a read keeps the text it returns); different blobs freely in
// parallel.
#pragma once

#include <memory>

#include "Vantle/VantleExport.h"

class VANTLE_API VantleMetaData {
public:
    VantleMetaData() = delete;

    // "BLOB" and "XML".
    static const char* STREAM_BLOB();
    static const char* STREAM_XML();

    class VANTLE_API Blob {
    public:
        // The four records from the parts; null texts are empty.
        Blob(const char* data, const char* format, int major, int minor);
        // Takes a received text as the stream, unchecked (null: empty); a malformed text
        // reads as the records before the fault.
        explicit Blob(const char* stream);
        Blob(const Blob& other);
        Blob& operator=(const Blob& other);
        virtual ~Blob();

        // The value of "DATA", or null when the blob has no such record. The text stays
        // valid until the next getData or the end of the blob.
        const char* getData() const;
        // The value of "FORMAT" in the same way, until the next getFormat.
        const char* getFormat() const;
        // True, with both numbers stored, when "VERSION_MAJOR" and "VERSION_MINOR" are
        // both present; false with both untouched otherwise.
        bool getVersion(int& major, int& minor) const;
        // The whole stream text; valid until the blob changes or ends.
        const char* getRawData() const;

    private:
        struct Record;
        std::unique_ptr<Record> _record;
    };
};
