/*
 * Keeps named strings and integers in an attribute stream owned through a pointer, to which each
 * method forwards. A move leaves that pointer null: writers then get a new stream from the
 * non-const imp(), while readers use a shared empty one or report that nothing was found. Copies
 * are made through the stream's text.
 */
#include "Vantle/VantleDictionary.h"

#include <string>
#include <utility>

#include "rcAttrStream.h"

class VantleDictionary::Imp : public Vantle::rcAttrStream {
public:
    using rcAttrStream::rcAttrStream;
    ~Imp() override = default;
};

VantleDictionary::VantleDictionary(const char* stream) : _imp(std::make_unique<Imp>(stream)) {}

// Works for a moved-from source too, which is read through the shared empty stream.
VantleDictionary::VantleDictionary(const VantleDictionary& other)
    : _imp(std::make_unique<Imp>(other.imp().str())) {}

VantleDictionary::VantleDictionary(VantleDictionary&& other) noexcept = default;

VantleDictionary& VantleDictionary::operator=(const VantleDictionary& other) {
    // Without this test the stream would be given its own text to replace itself with.
    if (this != &other)
        imp().setText(other.imp().str());
    return *this;
}

VantleDictionary& VantleDictionary::operator=(VantleDictionary&& other) noexcept = default;

VantleDictionary::~VantleDictionary() = default;

VantleDictionary::Imp& VantleDictionary::imp() {
    // Gives a moved-from dictionary a stream again, so it can be filled or assigned to.
    if (!_imp)
        _imp = std::make_unique<Imp>();
    return *_imp;
}

// Look-ups move a stream's read position, so the shared empty stream serves only the
// readers that keep theirs: getString and getInteger test for a moved-from dictionary.
const VantleDictionary::Imp& VantleDictionary::imp() const {
    // Never destroyed: a handler may read a dictionary on the event thread up to exit.
    static const Imp& empty = *new Imp;
    return _imp ? *_imp : empty;
}

bool VantleDictionary::getString(const char* name, VantleStr& value) const {
    std::string text;
    // On failure the caller's value is left untouched.
    if (!_imp || !_imp->getStringValue(name, text))
        return false;
    value = VantleStr(text.data(), static_cast<unsigned>(text.size()));
    return true;
}

bool VantleDictionary::getInteger(const char* name, int& value) const {
    return _imp && _imp->getIntValue(name, value);
}

void VantleDictionary::setString(const char* name, const char* value) {
    // A null or empty name is ignored without an error.
    if (name == nullptr || *name == '\0')
        return;
    // A null value is stored as an empty string.
    imp().addStringValue(name, value != nullptr ? value : "");
}

void VantleDictionary::setInteger(const char* name, int value) {
    if (name == nullptr || *name == '\0')
        return;
    imp().addIntValue(name, value);
}

VantleStrList VantleDictionary::getFields() const {
    VantleStrList fields;
    Vantle::rcAttrStream::ConstIterator records(imp());
    unsigned nameOffset, nameLength, valueOffset, valueLength;
    // Yields offsets into the stream's text; only the name's pair is used.
    while (records.next(nameOffset, nameLength, valueOffset, valueLength))
        fields.push_back(records.text().substr(nameOffset, nameLength).c_str());
    return fields;
}

const char* VantleDictionary::getStream() const {
    return imp().c_str();
}

bool VantleDictionary::isEmpty() const {
    return imp().isEmpty();
}

bool VantleDictionary::operator==(const VantleDictionary& other) const {
    return imp() == other.imp();
}
