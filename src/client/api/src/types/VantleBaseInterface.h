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
    // both conversions give their input unchanged. Elsewhere they never fail as a whole:
    // a character that cannot be converted becomes "?", and each such event is posted as
    // a warning.

    // Decodes the text (null: empty) in the locale's character set. An undecodable
    // sequence gives "?" and ends the conversion.
    static std::string localeToUTF8(const char* text);
    // Converts in place, up to the first NUL. Only well-formed UTF-8 is decoded: a
    // malformed sequence (a stray or unknown lead byte, a missing continuation byte, an
    // overlong form, a surrogate or a code beyond U+10FFFF) ends the conversion, so no
    // hidden form of a character (a slash, a NUL) gets through.
    static void utf8ToLocale(std::string& text);

    // True for a locale name whose part after the first dot is exactly "UTF-8".
    static bool isUTF8LocaleName(const char* name);

private:
    std::string _lastError;
};
