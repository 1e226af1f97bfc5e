// An ordered list of owned texts.
//
// A value: one thread at a time per object; different objects freely in parallel. A list
// that was moved from holds nothing and behaves as an empty list.
#pragma once

#include <memory>

#include "Vantle/VantleExport.h"

class VANTLE_API VantleStrList {
public:
    VantleStrList();
    VantleStrList(const VantleStrList& other);
    VantleStrList(VantleStrList&& other) noexcept;
    virtual ~VantleStrList();
    VantleStrList& operator=(const VantleStrList& other);
    VantleStrList& operator=(VantleStrList&& other) noexcept;

    unsigned size() const;
    // The text at the index; an index at or past size() ends the program.
    const char* getStr(unsigned index) const;
    const char* operator[](unsigned index) const { return getStr(index); }

    // A null pointer appends the empty text.
    void push_back(const char* text);
    // Counts must not be negative.
    void reserve(int count);
    // Grows with empty texts or drops texts from the end.
    void resize(int count);

    // Same count and, pair by pair in order, the same bytes.
    bool operator==(const VantleStrList& other) const;
    bool operator!=(const VantleStrList& other) const { return !(*this == other); }

private:
    struct Imp;
    Imp& imp();

    std::unique_ptr<Imp> _imp;
};
