// The base of the client's API objects: the last error text of one object, and the
// conversions of names between the character set of the process's locale and UTF-8, in
// which names travel on the wire.
//
// The last error belongs to the object's owner, which guards it (one thread at a time).
// The conversions may run in any thread; they read the process's character-type locale,
// so a thread that changes it meanwhile changes their result.
#pragma once

#include <string>

class VantleBaseInterface {
public:
    virtual ~VantleBaseInterface() = default;

    void setLastError(const std::string& text) { _lastError = text; }
    const std::string& lastError() const { return _lastError; }

    // Where the locale's character set is UTF-8 (whatever the spelling of its name), and
    // in the C and POSIX locales, which know nothing beyond ASCII, names are taken in
    // UTF-8 as they are: both conversions then check them and change nothing else.
    // Elsewhere each character is converted.

    // Converts the text (null: empty) from the locale's character set. A text that is not
    // valid in it is refused whole with a CoException that shows where, rather than
    // changed: no name goes to a server other than the user gave it, and no invalid UTF-8
    // goes onto the wire.
    static std::string localeToUTF8(const char* text);
    // Converts in place, up to the first NUL; it never fails. Only well-formed UTF-8 is
    // taken: each malformed character (a stray or unknown lead byte, a sequence cut short,
    // an overlong form, a surrogate, a code beyond U+10FFFF) becomes "?", so no hidden form
    // of a character (a slash, a NUL) gets through, and so does each character that the
    // locale's character set cannot hold; each posts a warning.
    static void utf8ToLocale(std::string& text);

    // Whether names pass in UTF-8 as they are in the current locale (see above).
    static bool takesUTF8AsItIs();

private:
    std::string _lastError;
};
