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

    // In a locale whose character set is named "UTF-8" after the first dot of its name,
    // both conversions give their input unchanged. In the C and POSIX locales, which know
    // nothing beyond ASCII, a text that is well-formed UTF-8 is taken as it is (the wire's
    // character set). Elsewhere each character is converted. A text that cannot be
    // converted is refused whole with a CoException that shows where, rather than changed:
    // no name goes to a server, or to the user, other than it was.

    // Converts the text (null: empty) from the locale's character set.
    static std::string localeToUTF8(const char* text);
    // Converts in place, up to the first NUL. Only well-formed UTF-8 is taken: a malformed
    // sequence (a stray or unknown lead byte, a missing continuation byte, an overlong
    // form, a surrogate or a code beyond U+10FFFF) is refused, so no hidden form of a
    // character (a slash, a NUL) gets through.
    static void utf8ToLocale(std::string& text);

    // True for a locale name whose part after the first dot is exactly "UTF-8".
    static bool isUTF8LocaleName(const char* name);

private:
    std::string _lastError;
};
