// A small owned C string: never a null buffer (an empty string points at one shared,
// static empty buffer and owns nothing), length and capacity kept apart so that clearing
// and refilling reuse the buffer. Never throws: when memory cannot be obtained an
// operation reports or leaves the string as it was. One thread at a time per object.
#pragma once

#include <type_traits>

class CoString {
public:
    CoString() = default;
    CoString(const char* s);  // NOLINT(google-explicit-constructor): a string of a text
    CoString(const char* s, unsigned n);
    CoString(const CoString& other);
    CoString(CoString&& other) noexcept;
    virtual ~CoString();

    CoString& operator=(const CoString& other);
    CoString& operator=(CoString&& other) noexcept;
    CoString& operator=(const char* s);

    // Each returns false, leaving the string unchanged, when memory cannot be obtained.
    // A null text empties the string and keeps its buffer.
    bool assign(const CoString& other);
    bool assign(const char* s);
    // Exactly n bytes of s, embedded NULs included.
    bool assign(const char* s, unsigned n);

    // Empty, keeping the buffer and its capacity.
    void clear();
    // Empty with room for n characters; without memory for them it is emptied all the
    // same, keeping its old buffer.
    void reset(unsigned n);

    // A null text appends nothing; a NUL character appends nothing. On failure the string
    // stays as it was.
    CoString& operator+=(const CoString& other);
    CoString& operator+=(const char* s);
    CoString& operator+=(char c);

    unsigned length() const { return _length; }
    bool empty() const { return _length == 0; }
    const char* c_str() const { return buff_; }
    operator const char*() const { return buff_; }  // NOLINT(google-explicit-constructor)
    // No bounds check; pos must not exceed the length.
    char operator[](unsigned pos) const { return buff_[pos]; }
    template <typename Index, std::enable_if_t<std::is_integral_v<Index>, int> = 0>
    char operator[](Index pos) const {
        return buff_[pos];
    }
    // Up to n characters from pos; empty when pos is past the end or holds a NUL.
    CoString substr(unsigned pos, unsigned n) const;

    // Equality compares every byte (embedded NULs included); the comparisons with a text
    // and the orderings compare as C strings. A null text is never equal; the orderings
    // take no null text.
    bool operator==(const CoString& other) const;
    bool operator!=(const CoString& other) const { return !(*this == other); }
    bool operator<(const CoString& other) const;
    bool operator<=(const CoString& other) const;
    bool operator>(const CoString& other) const;
    bool operator>=(const CoString& other) const;
    bool operator==(const char* s) const;
    bool operator!=(const char* s) const { return !(*this == s); }
    bool operator<(const char* s) const;
    bool operator<=(const char* s) const;
    bool operator>(const char* s) const;
    bool operator>=(const char* s) const;

    // Drops the contents and owns a buffer of n characters with the length set to n, the
    // characters left for the caller to fill and terminate. False, with the string as it
    // was, when memory cannot be obtained.
    bool allocNewBuff(unsigned n);
    // Releases the buffer: the string becomes the shared empty one.
    void freeBuff();
    // Sets the length to n keeping the characters in front (growing the buffer when
    // needed, never shrinking it); the caller fills and terminates the rest. False, with
    // the string as it was, when memory cannot be obtained.
    bool reallocBuff(unsigned n);

private:
    friend CoString operator+(const CoString& a, const CoString& b);
    friend CoString operator+(const CoString& a, const char* b);
    friend CoString operator+(const char* a, const CoString& b);
    friend CoString operator+(const CoString& a, char b);
    friend CoString operator+(char a, const CoString& b);

    static char s_emptyBuff[1];

    bool ownsBuffer() const { return buff_ != s_emptyBuff; }
    // Sets the string to n bytes at s (which may lie inside this string's own buffer).
    bool assignBytes(const char* s, unsigned n);
    // Appends n bytes at s (which may lie inside this string's own buffer).
    bool appendBytes(const char* s, unsigned n);
    // The concatenation of two byte runs, or the empty string when it cannot be made.
    static CoString concat(const char* a, unsigned aLength, const char* b, unsigned bLength);

    char* buff_ = s_emptyBuff;
    unsigned _length = 0;
    unsigned _capacity = 0;
};

// A null text counts as the empty text; a NUL character adds nothing. When memory cannot
// be obtained the result is the empty string, never a part of the concatenation.
CoString operator+(const CoString& a, const CoString& b);
CoString operator+(const CoString& a, const char* b);
CoString operator+(const char* a, const CoString& b);
CoString operator+(const CoString& a, char b);
CoString operator+(char a, const CoString& b);

bool operator==(const char* a, const CoString& b);
bool operator!=(const char* a, const CoString& b);
bool operator<(const char* a, const CoString& b);
bool operator<=(const char* a, const CoString& b);
bool operator>(const char* a, const CoString& b);
bool operator>=(const char* a, const CoString& b);
