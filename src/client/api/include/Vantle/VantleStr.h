// The client API's own string: an owned text of exactly its length plus a NUL, which may
// hold NUL bytes inside. Never throws: when memory cannot be had an operation leaves the
// string empty (never half-built), and c_str() is never null.
//
// A value: one thread at a time per object; different objects freely in parallel.
#pragma once

#include <cstdint>
#include <type_traits>

#include "Vantle/VantleExport.h"

class VANTLE_API VantleStr {
public:
    // A null pointer or an empty text gives the empty string.
    VantleStr(const char* text = nullptr);  // NOLINT(google-explicit-constructor)
    // Exactly `length` bytes of text, NULs inside included; a null pointer, a length of 0
    // or a text whose first byte is NUL gives the empty string.
    VantleStr(const char* text, unsigned length);
    VantleStr(const VantleStr& other);
    VantleStr(VantleStr&& other) noexcept;
    virtual ~VantleStr();

    VantleStr& operator=(const VantleStr& other);
    VantleStr& operator=(VantleStr&& other) noexcept;
    // A null pointer empties the string.
    VantleStr& operator=(const char* text);

    void clear() { freeBuff(); }
    void reset() { freeBuff(); }

    const char* c_str() const { return _buff; }
    operator char const*() const { return _buff; }  // NOLINT(google-explicit-constructor)
    unsigned length() const { return _length; }
    bool isEmpty() const { return _length == 0; }

    // No bounds check: pos must not exceed the length (at the length: the NUL). The
    // template takes every other index type, so that s[0] never means the pointer's
    // subscript.
    char operator[](unsigned pos) const { return _buff[pos]; }
    template <typename Index, std::enable_if_t<std::is_integral_v<Index>, int> = 0>
    char operator[](Index pos) const {
        return _buff[pos];
    }

    // Appending a string to itself doubles it; a null text and the NUL character append
    // nothing.
    VantleStr& operator+=(const VantleStr& other);
    VantleStr& operator+=(const char* text);
    VantleStr& operator+=(char c);

    // Up to count bytes from pos; empty when pos is past the end or holds a NUL.
    VantleStr substr(unsigned pos, unsigned count) const;

    // Equality compares every byte, NULs inside included; a null text equals nothing.
    // The order is that of the C texts (strcmp).
    bool operator==(const VantleStr& other) const;
    bool operator!=(const VantleStr& other) const { return !(*this == other); }
    bool operator<(const VantleStr& other) const;
    bool operator==(const char* text) const;
    bool operator!=(const char* text) const { return !(*this == text); }

private:
    // Releases the block: the string becomes the shared empty one.
    void freeBuff();
    // Makes the length `count`, keeping the leading bytes; the caller writes the bytes and
    // the NUL. False, with the string emptied, when that cannot be done (and for 0).
    bool reallocBuff(unsigned count);
    // Drops the text and owns `count` + 1 bytes, the first a NUL, for the caller to fill.
    bool allocNewBuff(unsigned count);
    // Sets the string to `count` bytes at text, which may lie inside its own block.
    void assignBytes(const char* text, unsigned count);
    // Appends `count` bytes at text, which may lie inside its own block.
    void appendBytes(const char* text, unsigned count);

    static char s_emptyBuff[1];

    char* _buff = s_emptyBuff;
    uint32_t _length = 0;
};

// The same comparisons with the text on the left.
VANTLE_API bool operator==(const char* text, const VantleStr& s);
VANTLE_API bool operator!=(const char* text, const VantleStr& s);
