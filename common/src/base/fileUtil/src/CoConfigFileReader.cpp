#include "CoConfigFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>

#include "CoMsgBuilder.h"
#include "CoUmask.h"
#include "FileCreation.h"
#include "StringUtil.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

void trimEnd(std::string& text) {
    size_t end = text.size();
    while (end > 0 && isBlank(text[end - 1]))
        --end;
    text.resize(end);
}

bool hasLineBreak(const char* text) {
    return std::strpbrk(text, "\r\n") != nullptr;
}

// A name reads back as itself only when the parser cannot take its line for anything
// else and strips nothing from it.
bool isValidName(const char* name) {
    if (name[0] == '\0' || hasLineBreak(name) || std::strchr(name, '=') != nullptr)
        return false;
    if (name[0] == '[' || name[0] == '#' || name[0] == ';')
        return false;
    return !isBlank(name[0]) && !isBlank(name[std::strlen(name) - 1]);
}

// The reader skips a longer line whole.
bool fitsOnALine(size_t length) {
    return length <= CoConfigFileReader::kMaxLineLength;
}

// Every line of a stored comment must stay a comment or an empty line that the reader
// takes, and the last one must end, or the item after it would be glued to it.
bool isValidComment(const std::string& comment) {
    if (comment.empty())
        return true;
    if (comment.back() != '\n' || comment.find('\r') != std::string::npos)
        return false;
    size_t start = 0;
    while (start < comment.size()) {
        size_t end = comment.find('\n', start);
        if (!fitsOnALine(end - start))
            return false;
        size_t first = start;
        while (first < end && isBlank(comment[first]))
            ++first;
        if (first < end && comment[first] != '#' && comment[first] != ';')
            return false;
        start = end + 1;
    }
    return true;
}

bool isValidSection(const std::string& name) {
    return !hasLineBreak(name.c_str()) && fitsOnALine(name.size() + 2);  // "[name]"
}

bool isValidEntry(const std::string& name, const std::string& value) {
    return isValidName(name.c_str()) && !hasLineBreak(value.c_str()) &&
           fitsOnALine(name.size() + 1 + value.size());  // "name=value"
}

// Writes `content` to a new file beside `path` and renames it over `path`, so that
// readers see the old file or the new one and a failure leaves the old one intact.
// A symbolic link at `path` is kept: its target is replaced. The old file's mode (and,
// for root, its owner) carries over; a new file gets 0666 less the umask. 0 or an errno
// value.
int replaceFile(const char* path, const std::string& content) {
    std::string target = path;
    struct stat old {};
    bool hadFile = ::lstat(path, &old) == 0;
    if (hadFile && S_ISLNK(old.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path, resolved) == nullptr)
            return errno;
        target = resolved;
        hadFile = ::stat(resolved, &old) == 0;
    }

    // Owner-only until it is complete: the old file may be secret, and other users
    // could open the new one while it is being written.
    fileCreation::PendingFile file;
    if (!file.createBeside(target, 0600))
        return errno;
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(file.fd(), data, left);
        if (n < 0) {
            if (errno != EINTR)
                return errno;
            continue;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    // After the content, whose writing could drop set-ID bits, and the owner after the
    // mode would drop them too.
    if (hadFile && ::geteuid() == 0)
        (void)::fchown(file.fd(), old.st_uid, old.st_gid);
    const mode_t mode = hadFile ? old.st_mode & 07777 : 0666 & ~CoUmask::getCurrent();
    if (::fchmod(file.fd(), mode) != 0)
        return errno;
    if (::fsync(file.fd()) != 0)
        return errno;
    if (int error = file.putInPlace(target.c_str(), true))
        return error;
    // The rename itself reaches the disk with the directory; the new file is in place
    // whether or not that sync succeeds.
    (void)fileCreation::syncDirectoryOf(target);
    return 0;
}

}  // namespace

// The characters of the input, one at a time.
class CoConfigFileReader::Source {
public:
    virtual ~Source() = default;
    // False at the end of the input or on an error (error() then tells which).
    virtual bool get(char& c) = 0;
    // The next character, left in the input; -1 at the end or on an error.
    virtual int peek() = 0;
    // 0, or the errno value of a failed read.
    virtual int error() const = 0;
};

class CoConfigFileReader::StreamSource : public Source {
public:
    explicit StreamSource(std::istream& in) : _in(in) {}
    bool get(char& c) override { return static_cast<bool>(_in.get(c)); }
    int peek() override { return _in.peek(); }
    int error() const override { return _in.bad() ? (errno != 0 ? errno : EIO) : 0; }

private:
    std::istream& _in;
};

// A file read through its descriptor. No stream: the first stream of a process sets up
// the C++ locale with all of its facets, about 65 us of a one-shot tool's run, which
// reads no other file through one.
class CoConfigFileReader::FileSource : public Source {
public:
    explicit FileSource(int fd) : _fd(fd) {}
    ~FileSource() override { ::close(_fd); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    bool get(char& c) override {
        if (!fill())
            return false;
        c = _buffer[_next++];
        return true;
    }
    int peek() override { return fill() ? static_cast<unsigned char>(_buffer[_next]) : -1; }
    int error() const override { return _error; }

private:
    // True while a character is left to take.
    bool fill() {
        if (_next < _end)
            return true;
        if (_ended)
            return false;
        ssize_t n;
        do {
            n = ::read(_fd, _buffer, sizeof _buffer);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            _ended = true;
            _error = n < 0 ? errno : 0;
            return false;
        }
        _next = 0;
        _end = static_cast<size_t>(n);
        return true;
    }

    int _fd;
    char _buffer[8192];
    size_t _next = 0;
    size_t _end = 0;
    bool _ended = false;
    int _error = 0;
};

CoConfigFileReader::CoConfigFileReader(const char* path) {
    status_ = read(path, 0);
}

void CoConfigFileReader::clear() {
    sectionOrder_.clear();
    sections_.clear();
    trailingComment_.clear();
    warnings_.clear();
}

int CoConfigFileReader::read(const char* path, int flags) {
    if ((flags & MERGE) == 0)
        clear();
    if (path == nullptr || path[0] == '\0')
        return 0;
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno != 0 ? errno : ENOENT;
    FileSource in(fd);
    return read_(in, path, flags);
}

int CoConfigFileReader::read(std::istream& in, int flags) {
    StreamSource source(in);
    return read_(source, nullptr, flags);
}

int CoConfigFileReader::read_(Source& in, const char* fileName, int flags) {
    const char* of = fileName != nullptr ? " of '" : "";
    const char* name = fileName != nullptr ? fileName : "";
    const char* quote = fileName != nullptr ? "'" : "";
    Section* current = nullptr;
    std::string pending;
    std::string line;
    int lineNumber = 0;
    bool ended = false;
    // Posted unless the reader's owner tells them itself, and kept for it.
    auto ignoring = [&](const char* why) {
        char text[512];
        std::snprintf(text, sizeof text, "Invalid syntax: %s. Ignoring line %d%s%s%s", why,
                      lineNumber, of, name, quote);
        if ((flags & KEEP_WARNINGS) == 0)
            CO_MSG_WARN("%s", text);
        if (warnings_.size() < kMaxWarnings)
            warnings_.emplace_back(text);
    };

    while (!ended) {
        // One line, up to "\n", "\r\n", a lone "\r" or the end of the input.
        line.clear();
        bool tooLong = false;
        char c;
        while (true) {
            if (!in.get(c)) {
                if (int error = in.error())
                    return error;
                ended = true;
                break;
            }
            if (c == '\n')
                break;
            if (c == '\r') {
                if (in.peek() == '\n')
                    in.get(c);
                break;
            }
            if (line.size() < kMaxLineLength)
                line += c;
            else
                tooLong = true;
        }
        if (ended && line.empty() && !tooLong)
            break;

        ++lineNumber;
        trimEnd(line);
        size_t first = 0;
        while (first < line.size() && isBlank(line[first]))
            ++first;

        if (tooLong) {
            ignoring("Line too long");
            continue;
        }
        if (first == line.size() || line[first] == '#' || line[first] == ';') {
            pending.append(line, first, std::string::npos);
            pending += '\n';
            continue;
        }
        if (line[first] == '[') {
            if (line.size() - first < 2 || line.back() != ']') {
                // Variables after a broken header must not land in the section before it.
                current = nullptr;
                ignoring("No closing bracket");
                continue;
            }
            current = &getSection(line.substr(first + 1, line.size() - first - 2));
            if (!pending.empty()) {
                current->comment_ = std::move(pending);
                pending.clear();
            }
            continue;
        }
        if (current == nullptr) {
            ignoring("Not in section");
            continue;
        }
        size_t equal = line.find('=', first);
        if (equal == std::string::npos) {
            ignoring("No variable value");
            continue;
        }
        std::string key = line.substr(first, equal - first);
        trimEnd(key);
        if (key.empty()) {
            ignoring("No variable name");
            continue;
        }
        size_t valueStart = equal + 1;
        while (valueStart < line.size() && isBlank(line[valueStart]))
            ++valueStart;
        if ((flags & KEEP_DEFINED) != 0 && current->variables_.count(key) != 0)
            continue;
        Variable& variable = getVariable(current->name_, key);
        variable.value_.assign(line, valueStart, std::string::npos);
        variable.line_ = lineNumber;
        if (!pending.empty()) {
            variable.comment_ = std::move(pending);
            pending.clear();
        }
    }
    trailingComment_ = std::move(pending);
    return 0;
}

bool CoConfigFileReader::isWritable() const {
    if (!isValidComment(trailingComment_))
        return false;
    for (const Section* section : sectionOrder_) {
        if (!isValidSection(section->name_) || !isValidComment(section->comment_))
            return false;
        for (const Variable* variable : section->variableOrder_) {
            if (!isValidEntry(variable->name_, variable->value_) ||
                !isValidComment(variable->comment_))
                return false;
        }
    }
    return true;
}

std::string CoConfigFileReader::toText() const {
    std::string out;
    for (const Section* section : sectionOrder_) {
        out += section->comment_;
        out += '[';
        out += section->name_;
        out += "]\n";
        for (const Variable* variable : section->variableOrder_) {
            out += variable->comment_;
            out += variable->name_;
            out += '=';
            out += variable->value_;
            out += '\n';
        }
    }
    out += trailingComment_;
    return out;
}

int CoConfigFileReader::write(const char* filename) const {
    ZK_ASSERT_TEXT(filename && filename[0], "filename && filename[ 0 ]");
    if (!isWritable())
        return EINVAL;
    return replaceFile(filename, toText());
}

const CoConfigFileReader::Variable* CoConfigFileReader::find(const char* section,
                                                             const char* name) const {
    if (section == nullptr || name == nullptr)
        return nullptr;
    auto s = sections_.find(section);
    if (s == sections_.end())
        return nullptr;
    auto v = s->second.variables_.find(name);
    return v == s->second.variables_.end() ? nullptr : &v->second;
}

bool CoConfigFileReader::isDefined(const char* section, const char* name) const {
    return find(section, name) != nullptr;
}

int CoConfigFileReader::lineOf(const char* section, const char* name) const {
    const Variable* variable = find(section, name);
    return variable != nullptr ? variable->line_ : 0;
}

bool CoConfigFileReader::get(const char* section, const char* name, std::string& out,
                             const char* defaultValue) const {
    const Variable* variable = find(section, name);
    if (variable == nullptr) {
        out = defaultValue != nullptr ? defaultValue : "";
        return false;
    }
    out = variable->value_;
    return true;
}

namespace {

// `out` is the converted value when the variable exists and converts, else the default.
template <class T, class Convert>
bool convert(const CoConfigFileReader::Variable* variable, T& out, T defaultValue,
             Convert converted) {
    T value{};
    bool found = variable != nullptr && converted(variable->value_.c_str(), value);
    out = found ? value : defaultValue;
    return found;
}

}  // namespace

bool CoConfigFileReader::get(const char* section, const char* name, int& out,
                             int defaultValue) const {
    // strtol's rules (blanks, a sign, digits up to the first other character), but a
    // text with no digits, or beyond an int, is no number.
    return convert(find(section, name), out, defaultValue, [](const char* text, int& value) {
        char* end = nullptr;
        errno = 0;
        long number = std::strtol(text, &end, 10);
        value = static_cast<int>(number);
        return end != text && errno != ERANGE && number >= INT_MIN && number <= INT_MAX;
    });
}

bool CoConfigFileReader::get(const char* section, const char* name, unsigned& out,
                             unsigned defaultValue) const {
    return convert(find(section, name), out, defaultValue, [](const char* text, unsigned& value) {
        return std::sscanf(text, "%u", &value) == 1;
    });
}

bool CoConfigFileReader::get(const char* section, const char* name, bool& out,
                             bool defaultValue) const {
    return convert(find(section, name), out, defaultValue, [](const char* text, bool& value) {
        value = StringUtil::strToBool(text);
        return true;
    });
}

bool CoConfigFileReader::get(const char* section, const char* name, double& out,
                             double defaultValue) const {
    return convert(find(section, name), out, defaultValue, [](const char* text, double& value) {
        char* end = nullptr;
        value = std::strtod(text, &end);
        return end != text;
    });
}

bool CoConfigFileReader::put(const char* section, const char* name, const char* value,
                             const char* comment) {
    ZK_ASSERT(section != nullptr && name != nullptr && value != nullptr);
    if (!isValidSection(section) || !isValidEntry(name, value) ||
        (comment != nullptr && !isValidComment(comment))) {
        CO_MSG_WARN("Refusing configuration entry '%s' of section '%s': it would not read back",
                    name, section);
        return false;
    }
    Variable& variable = getVariable(section, name);
    variable.value_ = value;
    variable.line_ = 0;
    if (comment != nullptr)
        variable.comment_ = comment;
    return true;
}

bool CoConfigFileReader::put(const char* section, const char* name, int value,
                             const char* comment) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%d", value);
    return put(section, name, buffer, comment);
}

bool CoConfigFileReader::put(const char* section, const char* name, bool value,
                             const char* comment) {
    return put(section, name, value ? "1" : "0", comment);
}

bool CoConfigFileReader::put(const char* section, const char* name, double value,
                             const char* comment) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%f", value);
    if (std::strtod(buffer, nullptr) != value) {
        // "%f" keeps six decimals: small or very precise values need the shortest
        // text that reads back equal.
        auto result = std::to_chars(buffer, buffer + sizeof buffer - 1, value);
        *result.ptr = '\0';
    }
    return put(section, name, buffer, comment);
}

CoConfigFileReader::Section& CoConfigFileReader::getSection(const std::string& name) {
    auto found = sections_.find(name);
    if (found != sections_.end())
        return found->second;
    Section& section = sections_[name];
    section.name_ = name;
    sectionOrder_.push_back(&section);
    return section;
}

CoConfigFileReader::Variable& CoConfigFileReader::getVariable(const std::string& section,
                                                              const std::string& name) {
    Section& s = getSection(section);
    auto found = s.variables_.find(name);
    if (found != s.variables_.end())
        return found->second;
    Variable& variable = s.variables_[name];
    variable.name_ = name;
    s.variableOrder_.push_back(&variable);
    return variable;
}

}  // namespace Vantle
