// The positional parameter text of the plain remote methods: fields separated by single
// blanks, which the server cuts at every blank outside double quotes and then unquotes.
// A caller's text could otherwise add or shift fields, so every text that needs it
// travels in quoted form, and a text that no form carries as one field is refused.
//
// A value built by one thread.
#pragma once

#include <string>
#include <vector>

class VantleRequestText {
public:
    // One field: the text unchanged when it holds no blank, double quote or backslash,
    // else in quoted form. Null is the empty field.
    VantleRequestText& add(const char* text);
    VantleRequestText& add(const std::string& text) { return add(text.c_str()); }
    // One field, always in quoted form; null is the empty field.
    VantleRequestText& addQuoted(const char* text);
    VantleRequestText& add(long long number);
    VantleRequestText& add(int number) { return add(static_cast<long long>(number)); }
    // One field holding texts joined by commas, in quoted form as a whole when needed. A
    // text holding a comma would split into two: it throws CoException "Invalid <what>:
    // '<text>' holds a comma".
    VantleRequestText& addCommaList(const std::vector<std::string>& texts, const char* what);
    // The same, each text in quoted form ("a","b"), the list one field.
    VantleRequestText& addQuotedCommaList(const std::vector<std::string>& texts, const char* what);
    // Fields made elsewhere (a clip format's positional form), which must end the text.
    VantleRequestText& addFields(const std::string& fields);

    const std::string& str() const { return _text; }

    // The form add() gives a single text.
    static std::string field(const char* text);

private:
    void startField();
    // A quoted text that ends with a backslash is only read right as the last field: in
    // front of another, its closing quote reads as an escaped one.
    void appendQuoted(const char* text);

    std::string _text;
    bool _empty = true;
    // The quoted text that must stay last, empty when none.
    std::string _mustBeLast;
    bool _closed = false;
};
