// A growable character buffer in which request and reply lines and their values are
// assembled. Every capacity is a multiple of the first one; the buffer always keeps room
// for the terminating NUL that c_str writes. A value: one thread at a time.
#pragma once

#include <cstddef>
#include <string>

namespace Vantle {

class CoStringBuilder {
public:
    // `capacity` must be above 0. Throws CoException when the buffer cannot be allocated.
    explicit CoStringBuilder(std::size_t capacity);
    CoStringBuilder(const CoStringBuilder& other);
    CoStringBuilder& operator=(const CoStringBuilder& other);
    virtual ~CoStringBuilder();

    // Replace the contents; a null text empties the builder.
    void setValue(const char* text);
    void setValue(const std::string& text);
    CoStringBuilder& operator=(const char* text) {
        setValue(text);
        return *this;
    }

    CoStringBuilder& operator+=(char c);
    CoStringBuilder& operator+=(const std::string& text) {
        append(text.data(), text.size());
        return *this;
    }
    // Appends `n` bytes of `text`, which may lie inside this builder's own buffer.
    void append(const char* text, std::size_t n);

    // Multiplies the capacity by `factor`, keeping the contents; below 2 does nothing.
    // Throws CoException when the buffer cannot grow; the old contents then stay.
    void grow(std::size_t factor);

    void clear() { _len = 0; }
    // Empties the builder and, when its buffer is larger than `capacity` (above 0), takes
    // a buffer of `capacity` bytes instead, so that one long text is not held for good.
    // When that buffer cannot be had, the larger one stays.
    void clearAndShrink(std::size_t capacity);

    // The contents followed by a NUL (written now; the buffer is not kept terminated).
    const char* c_str() const;
    const char* data() const { return _buff; }
    std::size_t length() const { return _len; }
    std::size_t capacity() const { return _size; }
    bool empty() const { return _len == 0; }
    std::string str() const { return std::string(_buff, _len); }

private:
    void reserveForSet(std::size_t n);

    std::size_t _size;
    char* _buff;
    std::size_t _len;
};

}  // namespace Vantle
