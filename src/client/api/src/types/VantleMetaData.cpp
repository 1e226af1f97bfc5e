/*
 * Packs a metadata blob's format, version and data into an attribute stream, or adopts such a
 * stream as raw text. The raw text is not checked on construction: a missing value shows only when
 * its getter returns null or false. The getters look values up on each call.
 */
#include "Vantle/VantleMetaData.h"

#include <string>

#include "rcAttrStream.h"

namespace {

// These keys are part of the stream's text; a changed one no longer finds values in streams
// already written.
constexpr char kFormat[] = "FORMAT";
constexpr char kVersionMajor[] = "VERSION_MAJOR";
constexpr char kVersionMinor[] = "VERSION_MINOR";
constexpr char kData[] = "DATA";

}  // namespace

const char* VantleMetaData::STREAM_BLOB() {
    return "BLOB";
}

const char* VantleMetaData::STREAM_XML() {
    return "XML";
}

// Each text getter has its own cache, so reading the format leaves the pointer from getData valid.
struct VantleMetaData::Blob::Record {
    Vantle::rcAttrStream stream;
    // The texts the getters returned last, kept so that their pointers stay valid.
    std::string lastData;
    std::string lastFormat;

    // The value under the name into `cache`; null when there is none.
    const char* read(const char* name, std::string& cache) const {
        std::string value;
        if (!stream.getStringValue(name, value))
            return nullptr;
        // Replaced only on success: a new read ends the pointer from the last one, a failed
        // look-up does not.
        cache = std::move(value);
        return cache.c_str();
    }
};

VantleMetaData::Blob::Blob(const char* data, const char* format, int major, int minor)
    : _record(std::make_unique<Record>()) {
    // Null is stored as empty text, so the getter returns "" for it, not null.
    _record->stream.addStringValue(kFormat, format != nullptr ? format : "");
    _record->stream.addIntValue(kVersionMajor, major);
    _record->stream.addIntValue(kVersionMinor, minor);
    _record->stream.addStringValue(kData, data != nullptr ? data : "");
}

VantleMetaData::Blob::Blob(const char* stream) : _record(std::make_unique<Record>()) {
    _record->stream.setText(stream != nullptr ? stream : "");
}

VantleMetaData::Blob::Blob(const Blob& other) : _record(std::make_unique<Record>(*other._record)) {}

VantleMetaData::Blob& VantleMetaData::Blob::operator=(const Blob& other) {
    // An assignment replaces the caches too, so pointers obtained earlier from this blob end here.
    if (this != &other)
        _record = std::make_unique<Record>(*other._record);
    return *this;
}

VantleMetaData::Blob::~Blob() = default;

const char* VantleMetaData::Blob::getData() const {
    return _record->read(kData, _record->lastData);
}

const char* VantleMetaData::Blob::getFormat() const {
    return _record->read(kFormat, _record->lastFormat);
}

bool VantleMetaData::Blob::getVersion(int& major, int& minor) const {
    // Read into locals so that a missing minor version leaves the caller's major unchanged.
    int readMajor = 0;
    int readMinor = 0;
    if (!_record->stream.getIntValue(kVersionMajor, readMajor) ||
        !_record->stream.getIntValue(kVersionMinor, readMinor))
        return false;
    major = readMajor;
    minor = readMinor;
    return true;
}

const char* VantleMetaData::Blob::getRawData() const {
    return _record->stream.c_str();
}
