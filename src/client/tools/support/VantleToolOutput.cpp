/*
 * Builds the text a command line tool prints and sends it to standard output, standard error or
 * the message router. formatShown walks a printf format itself, so that the arguments of %s pass
 * through appendShown, which turns control characters into "\x.." codes, while numbers go to
 * snprintf one conversion at a time. Two process-wide atomics are shared by the writers: the first
 * error met on standard output, which finishOutput reports at the end, and whether standard output
 * carries data, which sends printed lines to standard error. A tool sets its locale and calls
 * standardOutputCarriesData before it prints, and finishOutput after its last write.
 */
#include "VantleToolOutput.h"

#include <langinfo.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string_view>

#include "CoKeptText.h"
#include "CoMsg.h"
#include "CoMsgBuilder.h"
#include "StringUtil.h"
#include "Vantle/VantleClient.h"

namespace VantleTool {

namespace {

// Whether what the tools print is UTF-8: in a UTF-8 locale, and in the C and POSIX
// locales, where names pass as the wire carries them.
bool printsUTF8() {
    // The answer follows the locale in force at the moment of the call, so a setlocale made later
    // changes how the same bytes are shown.
    const char* codeset = nl_langinfo(CODESET);
    if (codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0)
        return true;
    // A null locale argument only asks for the current name and changes nothing. The name is
    // needed because the codeset of the "C" locale is not reported as "UTF-8".
    const char* name = std::setlocale(LC_CTYPE, nullptr);
    return name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0;
}

// Each byte becomes four characters: 0x1b gives "\x1b", its high half 1 and its low half 11 each
// picking a digit.
void appendEscaped(std::string& out, const char* bytes, std::size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < count; ++i) {
        // Through a plain char, which may be signed, a byte from 0x80 up could be negative and
        // index before the digits.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The array has no closing NUL, so its sizeof is exactly the four characters to append.
        const char code[4] = {'\\', 'x', kDigits[c >> 4], kDigits[c & 0xF]};
        out.append(code, sizeof code);
    }
}

// Whether a byte is shown as it is whatever the locale: printable ASCII (and, in a
// document, its line breaks and tabs).
bool plainByte(unsigned char c, bool keepLines) {
    if (c >= 0x20 && c < 0x7F)
        return true;
    return keepLines && (c == '\n' || c == '\t' || c == '\r');
}

// A byte that is no character of the text's character set: shown escaped when a terminal
// that reads bytes would take it for a control (C1, 0x80 to 0x9F).
void appendStrayByte(std::string& out, char byte) {
    if (static_cast<unsigned char>(byte) <= 0x9F)
        appendEscaped(out, &byte, 1);
    else
        out += byte;
}

// Appends `size` bytes of text from outside to `out`, shown as one line (or, with
// `keepLines`, as a document).
void appendShown(std::string& out, const char* bytes, std::size_t size, bool keepLines) {
    // Most texts are printable ASCII, shown as they are: the locale is asked only about
    // texts that are not.
    std::size_t i = 0;
    // With "ok\n" shown as one line, this stops at 2: "ok" is copied whole, and the loop below
    // adds "\x0a".
    while (i < size && plainByte(static_cast<unsigned char>(bytes[i]), keepLines))
        ++i;
    out.append(bytes, i);
    if (i == size)
        return;
    const bool utf8 = printsUTF8();
    // Carries the shift state of mbrtowc from one character to the next, so it lives outside the
    // loop.
    std::mbstate_t state{};
    while (i < size) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // ASCII is settled here for both kinds of locale. In a multibyte set a trailing byte below
        // 0x80 does not reach this test, because the whole character is stepped over at once
        // below.
        if (c < 0x80) {
            const bool lineBreak = c == '\n' || c == '\t' || c == '\r';
            if ((c < 0x20 || c == 0x7F) && !(keepLines && lineBreak))
                appendEscaped(out, bytes + i, 1);
            else
                out += bytes[i];
            ++i;
            continue;
        }
        if (utf8) {
            uint32_t code = 0;
            const std::size_t length = Vantle::StringUtil::decodeUTF8(
                reinterpret_cast<const unsigned char*>(bytes) + i, size - i, code);
            // No character starts here: one byte is consumed, so that decoding resumes at the very
            // next one and a broken sequence cannot swallow the good text after it. A stray 0x85
            // is shown as "\x85", a stray 0xff as it is.
            if (length == 0) {
                appendStrayByte(out, bytes[i]);
                ++i;
            } else {
                // ASCII was handled above, so this catches the C1 controls, which UTF-8 writes in
                // two bytes: C2 9B, U+009B, is shown as "\xc2\x9b".
                if (code <= 0x9F)
                    appendEscaped(out, bytes + i, length);
                else
                    out.append(bytes + i, length);
                i += length;
            }
            continue;
        }
        wchar_t wide = 0;
        const std::size_t length = std::mbrtowc(&wide, bytes + i, size - i, &state);
        // mbrtowc gives 0 for a NUL character, -1 for an invalid sequence and -2 for one cut off
        // by the end of the text. The state is not usable after an error, so it starts afresh, and
        // a single byte is consumed.
        if (length == 0 || length == static_cast<std::size_t>(-1) ||
            length == static_cast<std::size_t>(-2)) {
            state = std::mbstate_t{};
            appendStrayByte(out, bytes[i]);
            ++i;
            continue;
        }
        if (std::iswcntrl(static_cast<wint_t>(wide)))
            appendEscaped(out, bytes + i, length);
        else
            out.append(bytes + i, length);
        i += length;
    }
}

// Works on the string's full size, so a NUL inside it is shown as "\x00" rather than ending the
// text. The reserve is enough when nothing is escaped; the string grows otherwise.
std::string shown(const std::string& text, bool keepLines) {
    std::string out;
    out.reserve(text.size());
    appendShown(out, text.data(), text.size(), keepLines);
    return out;
}

// One conversion of a format, with the arguments of its "*" width and precision.
template <class Value>
void appendOne(std::string& out, const std::string& spec, const int* stars, int starCount,
               Value value) {
    // The first attempt goes to the stack, so that ordinary numbers need no allocation.
    char small[256];
    // The value is an ordinary parameter, not a va_list, so it can be rendered twice: once to
    // learn the length, once into a buffer that fits.
    const auto render = [&](char* buffer, std::size_t size) {
        switch (starCount) {
            case 0:
                return std::snprintf(buffer, size, spec.c_str(), value);
            case 1:
                return std::snprintf(buffer, size, spec.c_str(), stars[0], value);
            default:
                return std::snprintf(buffer, size, spec.c_str(), stars[0], stars[1], value);
        }
    };
    // snprintf returns the length the whole text needs without its NUL, even when it was cut. 255
    // characters therefore fit in the 256 bytes, while 256 take the second pass.
    const int length = render(small, sizeof small);
    if (length < 0)
        return;
    if (static_cast<std::size_t>(length) < sizeof small) {
        out.append(small, static_cast<std::size_t>(length));
        return;
    }
    // One more than the length, for the NUL that snprintf writes; the append below leaves it out.
    std::string large(static_cast<std::size_t>(length) + 1, '\0');
    render(&large[0], large.size());
    out.append(large.data(), static_cast<std::size_t>(length));
}

// The length modifier of a conversion, which decides the type va_arg must read. Reading another
// type than the caller passed would also spoil the arguments after it.
enum class Length { None, Char, Short, Long, LongLong, Size, Max, Difference, LongDouble };

// Appends the text of the format with its arguments to `out`.
void formatShown(std::string& out, const char* format, va_list args) {
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            const char* start = p;
            while (*p != '\0' && *p != '%')
                ++p;
            out.append(start, static_cast<std::size_t>(p - start));
            continue;
        }
        // `start` stays on the percent sign, so that the whole conversion can be cut out once its
        // end is found.
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        if (*p == 's') {
            // A plain "%s", the common case: the text goes straight in.
            ++p;
            // Same result as the general case further down, without building a conversion string
            // or a temporary copy.
            const char* text = va_arg(args, const char*);
            if (text == nullptr)
                text = "(null)";
            appendShown(out, text, std::strlen(text), false);
            continue;
        }
        // strchr also finds the closing NUL of its list, so without the first test the loop would
        // run past the end of the format.
        while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr)
            ++p;
        // Arguments must be taken in the order printf takes them: width, then precision, then the
        // value. For "%*.*f" with 10, 2 and 3.5, stars becomes {10, 2} and 3.5 is left for the
        // conversion.
        int stars[2] = {0, 0};
        int starCount = 0;
        if (*p == '*') {
            stars[starCount++] = va_arg(args, int);
            ++p;
        } else {
            while (std::isdigit(static_cast<unsigned char>(*p)))
                ++p;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                stars[starCount++] = va_arg(args, int);
                ++p;
            } else {
                while (std::isdigit(static_cast<unsigned char>(*p)))
                    ++p;
            }
        }
        Length length = Length::None;
        // The two-letter modifiers are tried first; otherwise "ll" would be read as "l" followed
        // by an unknown conversion "l".
        if (p[0] == 'h' && p[1] == 'h') {
            length = Length::Char;
            p += 2;
        } else if (p[0] == 'l' && p[1] == 'l') {
            length = Length::LongLong;
            p += 2;
        } else if (*p != '\0' && std::strchr("hlzjtL", *p) != nullptr) {
            length = *p == 'h'   ? Length::Short
                     : *p == 'l' ? Length::Long
                     : *p == 'z' ? Length::Size
                     : *p == 'j' ? Length::Max
                     : *p == 't' ? Length::Difference
                                 : Length::LongDouble;
            ++p;
        }
        const char conversion = *p;
        // The format ended inside a conversion: that piece is dropped and the loop ends before `p`
        // passes the NUL. "50%" gives "50".
        if (conversion == '\0')
            break;
        ++p;
        // From the percent sign to the conversion letter, with any "*" still in it, which is why
        // appendOne hands the stars to snprintf again.
        const std::string spec(start, static_cast<std::size_t>(p - start));
        switch (conversion) {
            case 'd':
            case 'i':
                // "h" and "hh" need no case of their own: such arguments are promoted to int when
                // passed, and snprintf narrows them, as the modifier is still in `spec`.
                if (length == Length::Long)
                    appendOne(out, spec, stars, starCount, va_arg(args, long));
                else if (length == Length::LongLong)
                    appendOne(out, spec, stars, starCount, va_arg(args, long long));
                else if (length == Length::Size)
                    appendOne(out, spec, stars, starCount, va_arg(args, ssize_t));
                else if (length == Length::Max)
                    appendOne(out, spec, stars, starCount, va_arg(args, intmax_t));
                else if (length == Length::Difference)
                    appendOne(out, spec, stars, starCount, va_arg(args, ptrdiff_t));
                else
                    appendOne(out, spec, stars, starCount, va_arg(args, int));
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                if (length == Length::Long)
                    appendOne(out, spec, stars, starCount, va_arg(args, unsigned long));
                else if (length == Length::LongLong)
                    appendOne(out, spec, stars, starCount, va_arg(args, unsigned long long));
                else if (length == Length::Size)
                    appendOne(out, spec, stars, starCount, va_arg(args, size_t));
                else if (length == Length::Max)
                    appendOne(out, spec, stars, starCount, va_arg(args, uintmax_t));
                else if (length == Length::Difference)
                    appendOne(out, spec, stars, starCount, va_arg(args, ptrdiff_t));
                else
                    appendOne(out, spec, stars, starCount, va_arg(args, unsigned));
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                // A float arrives promoted to double, and "%lf" means the same as "%f", so only
                // "L" changes the type read.
                if (length == Length::LongDouble)
                    appendOne(out, spec, stars, starCount, va_arg(args, long double));
                else
                    appendOne(out, spec, stars, starCount, va_arg(args, double));
                break;
            case 'c':
                appendOne(out, spec, stars, starCount, va_arg(args, int));
                break;
            case 's': {
                if (length != Length::None) {
                    // Wide text is never written by a tool: its argument is passed over.
                    (void)va_arg(args, const void*);
                    out.append(spec);
                    break;
                }
                // Width and precision apply to the escaped text: "a\nb" becomes the six bytes
                // "a\x0ab", which "%-10s" pads with four spaces. The argument must end with a NUL
                // even when a precision shortens it, since it is copied whole first.
                const char* text = va_arg(args, const char*);
                const std::string escaped = shown(text != nullptr ? text : "(null)", false);
                appendOne(out, spec, stars, starCount, escaped.c_str());
                break;
            }
            case 'p':
                appendOne(out, spec, stars, starCount, va_arg(args, void*));
                break;
            default:
                // No other conversion is ever written by a tool (no "%n").
                out.append(spec);
                break;
        }
    }
}

// After this call the caller's `args` is used up; all that may be done with it is va_end.
std::string formatShown(const char* format, va_list args) {
    std::string out;
    formatShown(out, format, args);
    return out;
}

// The first error of a write on standard output, kept for the end (0: none).
std::atomic<int> outputError{0};
// Standard output carries the tool's data: its own lines go to standard error.
std::atomic<bool> outputIsData{false};

// The library's messages, while standard output carries data: each on standard error,
// as the default routing writes an error (the text without its trailing white space).
void messageToStandardError(VantleLogLevel, const char* text) {
    std::size_t length = std::strlen(text);
    while (length > 0 && std::isspace(static_cast<unsigned char>(text[length - 1])))
        --length;
    // Holds the stream across both writes, so that another thread's output cannot come between the
    // text and its line break.
    flockfile(stderr);
    std::fwrite(text, 1, length, stderr);
    std::fputc('\n', stderr);
    funlockfile(stderr);
}

// Only failures on standard output are recorded. As the stream is buffered, a failure may show up
// here several lines after the text it concerns, or only in the flush of finishOutput.
void writeTo(FILE* stream, std::string_view text) {
    if (text.empty())
        return;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() && stream == stdout) {
        // The exchange succeeds only while the stored error is still 0, so the first cause
        // survives later failures, whichever thread meets them.
        int none = 0;
        outputError.compare_exchange_strong(none, errno != 0 ? errno : EIO);
    }
}

// Debug leaves the switch for the final return, so a value outside the enumeration also gets the
// debug function.
Vantle::CoMsg::PostFunction poster(Level level) {
    switch (level) {
        case Level::User:
            return &Vantle::CoMsg::postUser;
        case Level::Error:
            return &Vantle::CoMsg::postError;
        case Level::Warning:
            return &Vantle::CoMsg::postWarning;
        case Level::Notice:
            return &Vantle::CoMsg::postNotice;
        case Level::Debug:
            break;
    }
    return &Vantle::CoMsg::postDebug;
}

}  // namespace

std::string format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatShown(format, args);
    va_end(args);
    return text;
}

std::string shownDocument(const std::string& text) {
    return shown(text, true);
}

std::string shownLine(const std::string& text) {
    return shown(text, false);
}

// Returns true, leaving `error` alone, when all output went through. The flush comes first because
// text still in the buffer has not met the device yet.
bool finishOutput(std::string& error) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    // Saved at once, since later library calls may change errno.
    const int flushError = errno;
    // A successful flush is not enough: the stream's error mark stays set from an earlier failed
    // write whose text is already lost.
    if (flushed && std::ferror(stdout) == 0)
        return true;
    int reason = outputError.load();
    // The first recorded write error explains best. A failed write that did not pass through
    // writeTo left no record, so the flush's own error serves, and EIO when there is none.
    if (reason == 0)
        reason = !flushed && flushError != 0 ? flushError : EIO;
    error = std::strerror(reason);
    return false;
}

void writeOut(std::string_view text) {
    writeTo(outputIsData.load() ? stderr : stdout, text);
}

// To be called before the first print: lines written earlier have already gone to standard output
// among the data. From here on both the tool's lines and the library's messages go to standard
// error.
void standardOutputCarriesData() {
    outputIsData.store(true);
    VantleRegisterLogCallBack(&messageToStandardError);
}

void writeError(std::string_view text) {
    writeTo(stderr, text);
}

void print(const char* format, ...) {
    // What the tools print is written at once: printing a line allocates nothing once
    // this thread's text has grown to the longest line.
    thread_local std::string text;
    // formatShown only appends, so the text must be empty again by the next call on this thread.
    // `kept` is declared first and so outlives writeOut, which still reads the text.
    const Vantle::CoKeptText kept(text, 64 * 1024);
    va_list args;
    va_start(args, format);
    formatShown(text, format, args);
    va_end(args);
    writeOut(text);
}

// Always returns 1, the failure status, so that a job can write its reason and leave in one
// statement: return fail(...).
int fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatShown(format, args);
    va_end(args);
    writeError(text);
    return 1;
}

void post(Level level, const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatShown(format, args);
    va_end(args);
    // Only the %s arguments were escaped; the finished text goes on as it is.
    postOwn(level, file, line, text);
}

void postOwn(Level level, const char* file, int line, const std::string& text) {
    // The text is passed as an argument, not as the format, so a percent sign in it is not taken
    // for a conversion.
    Vantle::CoMsgBuilder<false>(file, line, poster(level))("%s", text.c_str());
}

void showMessagesUpTo(Level level) {
    // Indexed by the number of `level`, so the order here must stay that of Level's enumerators;
    // one added there needs its entry here, or the lookup reads past the end.
    static const Vantle::CoMsg::Level levels[] = {
        Vantle::CoMsg::USER_LEVEL, Vantle::CoMsg::ERROR_LEVEL, Vantle::CoMsg::WARNING_LEVEL,
        Vantle::CoMsg::NOTICE_LEVEL, Vantle::CoMsg::DEBUGGING_LEVEL};
    Vantle::CoMsg::setDefaultFilterLevel(levels[static_cast<int>(level)]);
}

}  // namespace VantleTool
