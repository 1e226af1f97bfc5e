// The self-delimiting record of named text values that every structured payload of the
// protocol is made of (login record, daemon information, discovery datagrams, events).
// Each record is the name, a blank, the decimal byte length of the value, a blank and
// the value bytes; records follow one another without separator, and a record whose
// name was overwritten by blanks is removed. Values are never escaped, so a value may
// itself be a stream.
//
// A value type: one thread at a time per stream, readers included, because every
// look-up moves the stream's read position (a look-up of the next record in writing
// order then costs one step).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class CoString;

namespace Vantle {

class rcAttrStream {
public:
    // Walks the live records of its own copy of a stream's text; offsets index text().
    class ConstIterator {
    public:
        ConstIterator() = default;
        explicit ConstIterator(const rcAttrStream& stream) { attach(stream); }
        virtual ~ConstIterator() = default;

        // Copies the stream's text and starts at its beginning.
        void attach(const rcAttrStream& stream);

        // The next live record. False at the end, and on a malformed record (after the
        // error "Error parsing attribute stream."), after which reading stays at the end.
        bool next(unsigned& nameOffset, unsigned& nameLength, unsigned& valueOffset,
                  unsigned& valueLength);
        // The number of live records; the read position is kept.
        unsigned getSize();
        // Circular look-up from the read position: the first live record of that name at
        // or after it, else from the start up to it. On success the read position stays
        // after the record found; on failure it is unchanged.
        bool find(const char* name, unsigned& valueOffset, unsigned& valueLength);

        const std::string& text() const { return _text; }

    protected:
        std::string _text;
        uint32_t _pos = 0;
    };

    // A ConstIterator that can remove records from the stream it was attached to, which
    // must outlive it.
    class Iterator : public ConstIterator {
    public:
        Iterator() = default;
        explicit Iterator(rcAttrStream& stream) { attach(stream); }

        void attach(rcAttrStream& stream);
        // Removes the first live record of that name from the stream, if there is one.
        void remove(const char* name);

    private:
        rcAttrStream* _stream = nullptr;
    };

    // A stream over a copy of the text (null gives the empty stream).
    explicit rcAttrStream(const char* text = "");
    explicit rcAttrStream(std::string text);
    virtual ~rcAttrStream() = default;
    rcAttrStream(const rcAttrStream&) = default;
    rcAttrStream& operator=(const rcAttrStream&) = default;

    const char* c_str() const { return _text.c_str(); }
    const std::string& str() const { return _text; }
    // Replaces the whole text (for instance with a received value) and reads it from the
    // start.
    void setText(std::string text);

    // True when no live record can be read.
    bool isEmpty() const;

    // Writers: remove the first live record of that name, then append the record. A
    // name holding a blank is a programming error and stops the process.
    void addStringValue(const char* attr, const char* v);
    void addIntValue(const char* attr, int v);                    // "%d"
    void addUInt32Value(const char* attr, unsigned int v);        // "0x%x"
    void addUInt64Value(const char* attr, unsigned long long v);  // "0x%llx"
    void addBoolValue(const char* attr, bool v);                  // "1" or "0"
    // Six significant digits with a decimal point whatever the process locale.
    void addFloatValue(const char* attr, float v);

    // Readers: false, with the output untouched, when the name is null or no live record
    // has it. The numeric and bool readers convert only the first 63 bytes of the value.
    bool getStringValue(const char* attr, std::string& v) const;
    bool getStringValue(const char* attr, CoString& v) const;
    // Copies at most `size` bytes and writes a NUL at min(value length, size - 1);
    // `size` must be at least 1.
    bool getStringValue(const char* attr, char* buffer, unsigned int size) const;
    bool getIntValue(const char* attr, int& v) const;                    // decimal
    bool getUIntValue(const char* attr, unsigned int& v) const;          // decimal, 32 bits
    bool getUInt32Value(const char* attr, unsigned int& v) const;        // hexadecimal
    bool getUInt64Value(const char* attr, unsigned long long& v) const;  // hexadecimal
    bool getUCharValue(const char* attr, unsigned char& v) const;        // decimal, 8 bits
    bool getBoolValue(const char* attr, bool& v) const;  // "1", "yes", "on", "true", "y"
    // True whenever the record exists, even when it holds no number.
    bool getFloatValue(const char* attr, float& v) const;
    // The value of a record of `text`, read where it lies rather than from a stream's
    // copy: what getStringValue finds in a stream of that text whose read position is
    // `readPos` (0 for a stream just made), and `readPos` moves as that stream's would.
    static bool findValue(std::string_view text, uint32_t& readPos, const char* attr,
                          std::string_view& value);

    // Post every live record at user level, raw or as the pretty string.
    void dump() const;
    void prettyDump(int maxValueWidth) const;
    // One line of all live records, name='value', values longer than maxValueWidth
    // (at least 3) cut and ended by "...", line feeds, returns and tabs shown as blanks.
    std::string toPrettyString(int maxValueWidth) const;

    // Byte-identical texts, or the same live records in any order (removed records do
    // not count).
    bool operator==(const rcAttrStream& other) const;
    bool operator!=(const rcAttrStream& other) const { return !(*this == other); }

private:
    friend class Iterator;

    bool findValue(const char* attr, std::string_view& value) const;
    bool findNumberText(const char* attr, char (&buffer)[64]) const;
    // Blanks the name of the first live record of that name; false when there is none.
    static bool removeFrom(std::string& text, std::string_view name);

    std::string _text;
    // Where the next look-up starts; moved by const look-ups, reset by every change.
    mutable uint32_t _readPos = 0;
};

}  // namespace Vantle
