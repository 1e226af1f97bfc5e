// The one exception class of the library: a message, optional printf-style details and
// the source position that raised it, held in fixed arrays so that building one never
// allocates. Copyable; any thread may build and throw one.
#pragma once

#include <atomic>
#include <cstdarg>

namespace Vantle {

class CoException {
public:
    static constexpr int kFileSize = 128;
    static constexpr int kWhatSize = 1600;

    CoException(int line, const char* file);
    CoException(const char* what, int line, const char* file);
    virtual ~CoException() = default;

    // Builds the what text from the message and the details (layout in the .cpp).
    void setWhat(const char* what);
    void setWhat(const char* what, const char* detailsFormat, ...)
        __attribute__((format(printf, 3, 4)));
    void setWhat(const char* what, const char* detailsFormat, va_list args)
        __attribute__((format(printf, 3, 0)));

    // setWhat on this object, then throws a copy of it.
    [[noreturn]] void fire(const char* what);
    [[noreturn]] void fire(const char* what, const char* detailsFormat, ...)
        __attribute__((format(printf, 3, 4)));

    // The message (with the source position and the details when verbose).
    virtual const char* what() const;
    // The details text alone.
    const char* expertData() const;

    int line() const { return _line; }
    const char* file() const { return _file; }

    // Sets the process-wide verbose flag and returns its previous value; it applies to
    // what texts built afterwards. Any thread may call it, also while others build.
    static bool enableVerboseExceptions(bool enable);

private:
    void compose(const char* what, const char* detailsFormat, va_list* args);

    char _file[kFileSize];
    char _what[kWhatSize];
    int _line;
    int _expertOffset;

    static std::atomic<bool> verbose_;
};

}  // namespace Vantle

// Raises a CoException at the current source position:
//   CO_THROW(strerror(errno), "mkdir %s", path);
#define CO_THROW(...) ::Vantle::CoException(__LINE__, __FILE__).fire(__VA_ARGS__)
