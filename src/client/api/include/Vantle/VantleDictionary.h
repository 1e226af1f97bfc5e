// Named text values, for instance the details of a node event. Held as an attribute
// stream, so integers are stored as their decimal text, and setting a name again moves it
// to the end with its new value.
//
// A value: one thread at a time per object, readers included; different dictionaries
// freely in parallel. A dictionary that was moved from holds nothing and behaves as an
// empty one.
#pragma once

#include <memory>

#include "Vantle/VantleExport.h"
#include "Vantle/VantleStr.h"
#include "Vantle/VantleStrList.h"

class VANTLE_API VantleDictionary {
public:
    // A copy of an attribute-stream text, unchecked; null or empty: an empty dictionary.
    explicit VantleDictionary(const char* stream = nullptr);
    VantleDictionary(const VantleDictionary& other);
    VantleDictionary(VantleDictionary&& other) noexcept;
    VantleDictionary& operator=(const VantleDictionary& other);
    VantleDictionary& operator=(VantleDictionary&& other) noexcept;
    ~VantleDictionary();

    // False, with `value` untouched, when no record has that name (or the name is null);
    // otherwise true and `value` holds the text.
    bool getString(const char* name, VantleStr& value) const;
    // The same, with the text read as a decimal integer (clamped to int; 0 when it is not
    // a number).
    bool getInteger(const char* name, int& value) const;

    // Stores the value (null: empty) under the name, at the end. A name must not hold a
    // blank, which ends the program; a null or empty name stores nothing.
    void setString(const char* name, const char* value);
    void setInteger(const char* name, int value);

    // The names of the records, in stream order.
    VantleStrList getFields() const;
    // The attribute-stream text; valid until the dictionary changes or ends.
    const char* getStream() const;
    bool isEmpty() const;

    // The same text, or the same records (name and value) in any order.
    bool operator==(const VantleDictionary& other) const;
    bool operator!=(const VantleDictionary& other) const { return !(*this == other); }

private:
    class Imp;
    // The stream to change, made anew in a moved-from dictionary.
    Imp& imp();
    // The stream to read; a moved-from dictionary reads an empty one.
    const Imp& imp() const;

    std::unique_ptr<Imp> _imp;
};
