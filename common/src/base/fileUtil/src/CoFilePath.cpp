/*
 * Edits and takes apart a path purely as text, without asking the file system. The dot rules of
 * findExtension decide what counts as an extension for reading, pruning, inserting and naming
 * alike. Two cached values travel with the text: the file type and a raw pointer to the extension
 * inside the path's own buffer. Any change of the text can move that buffer, so each editing
 * method must drop the pointer or set it anew after its last change.
 */
#include "CoFilePath.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace Vantle {

namespace {

// An address of its own, so that extension() can tell "looked up, none there" from the null that
// means "not looked up yet".
const char kNoExtension[] = "";
constexpr size_t kNone = std::string::npos;

// The offset of the extension (after its dot) in text[0, length), or kNone. A dot
// that is the last character, the first one, or right after a separator starts none;
// "pxz" takes the extension before it along ("a.tar.pxz" gives "tar.pxz").
size_t findExtension(const char* text, size_t length) {
    for (size_t i = length; i-- > 0;) {
        char c = text[i];
        if (CoFilePath::isPathSeparator(c))
            return kNone;
        if (c != '.')
            continue;
        if (i + 1 == length || i == 0 || CoFilePath::isPathSeparator(text[i - 1]))
            return kNone;
        size_t ext = i + 1;
        // In "a.tar.pxz" the last dot is at 5, so ext is 6 and three characters remain. The search
        // then repeats on "a.tar" and returns 2, giving "tar.pxz". In "a.pxz" the repeat finds
        // nothing and "pxz" stands alone.
        if (length - ext == 3 && strncasecmp(text + ext, "pxz", 3) == 0) {
            size_t before = findExtension(text, i);
            if (before != kNone)
                return before;
        }
        return ext;
    }
    return kNone;
}

}  // namespace

mode_t CoFilePath::Permissions::toMode() const {
    return static_cast<mode_t>(((user & 7u) << 6) | ((group & 7u) << 3) | (other & 7u));
}

CoFilePath::Permissions CoFilePath::Permissions::fromMode(mode_t mode) {
    return Permissions((mode >> 6) & 7u, (mode >> 3) & 7u, mode & 7u);
}

CoFilePath::CoFilePath(const char* a, const char* b, const char* c) {
    size_t total = 0;
    for (const char* part : {a, b, c}) {
        // One extra byte per part leaves room for a separator, so joining the parts need not
        // reallocate.
        if (part != nullptr)
            total += std::strlen(part) + 1;
    }
    path_.reserve(total);
    for (const char* part : {a, b, c})
        concatenate(part);
}

CoFilePath& CoFilePath::operator=(const CoFilePath& other) {
    if (this != &other) {
        path_ = other.path_;
        type_ = other.type_;
        // The other object's pointer leads into its own buffer and would dangle here, so it is not
        // copied; the type is a plain value and is.
        extension_ = nullptr;
    }
    return *this;
}

CoFilePath& CoFilePath::operator=(CoFilePath&& other) noexcept {
    if (this != &other) {
        path_ = std::move(other.path_);
        type_ = other.type_;
        extension_ = nullptr;
        // The moved-from text is unspecified, so neither its type nor its extension may be
        // remembered.
        other.resetCache();
    }
    return *this;
}

void CoFilePath::setPath(const std::string& path) {
    path_ = path;
    resetCache();
}

void CoFilePath::setPath(std::string&& path) {
    path_ = std::move(path);
    resetCache();
}

CoFilePath& CoFilePath::operator+=(const char* text) {
    if (text != nullptr)
        path_ += text;
    resetCache();
    return *this;
}

CoFilePath& CoFilePath::concatenate(const char* text, size_t len) {
    if (text == nullptr || text[0] == '\0')
        return *this;
    (void)len;  // only a size hint: the whole text is joined
    size_t textLength = std::strlen(text);
    resetCache();
    // An empty path takes the text unchanged, so a leading separator survives and the result can
    // be absolute.
    if (path_.empty()) {
        path_.assign(text, textLength);
        return *this;
    }
    // Only the seam is adjusted: "a" and "b" give "a/b", "a/" and "/b" give "a/b" as well. Doubled
    // separators elsewhere stay until clean().
    bool pathEnds = isPathSeparator(path_.back());
    bool textStarts = isPathSeparator(text[0]);
    path_.reserve(path_.size() + textLength + 1);
    if (!pathEnds && !textStarts)
        path_ += pathSeparator();
    else if (pathEnds && textStarts) {
        ++text;
        --textLength;
    }
    path_.append(text, textLength);
    return *this;
}

// Searched on first use and then cached. The returned pointer is valid only until the path is next
// changed or destroyed.
const char* CoFilePath::extension() const {
    if (extension_ == nullptr) {
        size_t ext = findExtension(path_.data(), path_.size());
        extension_ = ext == kNone ? kNoExtension : path_.c_str() + ext;
    }
    return extension_;
}

CoFilePath& CoFilePath::pruneExtension() {
    size_t ext = findExtension(path_.data(), path_.size());
    // ext is the offset after the dot, so ext - 1 removes the dot too: "a/b.txt" has ext 4 and is
    // cut at 3 to "a/b".
    if (ext != kNone)
        path_.erase(ext - 1);
    type_ = UNDETERMINED;
    extension_ = kNoExtension;
    return *this;
}

CoFilePath& CoFilePath::appendExtension(const char* ext) {
    if (ext == nullptr)
        return *this;
    if (ext[0] != '.')
        path_ += '.';
    // The offset just past the dot, whoever supplied it: "a" with "txt" has become "a." and gives
    // 2, "a" with ".txt" gives 1 + 1. The pointer is formed after the append, which may move the
    // buffer.
    size_t dotEnd = path_.size() + (ext[0] == '.' ? 1 : 0);
    path_ += ext;
    type_ = UNDETERMINED;
    extension_ = path_.c_str() + dotEnd;
    return *this;
}

CoFilePath& CoFilePath::appendToBase(const char* text) {
    if (text == nullptr || text[0] == '\0')
        return *this;
    type_ = UNDETERMINED;
    size_t ext = findExtension(path_.data(), path_.size());
    if (ext == kNone) {
        path_ += text;
        extension_ = kNoExtension;
        return *this;
    }
    size_t inserted = std::strlen(text);
    // For "a/b.txt" and "_1", ext is 4: the text goes in at 3, before the dot, and the extension
    // shifts to 4 + 2 = 6 in "a/b_1.txt".
    path_.insert(ext - 1, text);
    extension_ = path_.c_str() + ext + inserted;
    return *this;
}

std::string CoFilePath::directoryName() const {
    const std::string& p = path_;
    if (p.empty() || p == "." || p == "..")
        return ".";
    size_t sep = p.rfind(pathSeparator());
    if (sep == kNone)
        return ".";
    // Must come before the search from sep - 1 below, which would wrap around for 0 and scan the
    // whole text.
    if (sep == 0)
        return rootDir();
    if (sep + 1 != p.size())
        return p.substr(0, sep);
    // A trailing separator: the directory is the one before the last component.
    size_t previous = p.rfind(pathSeparator(), sep - 1);
    // "a/" has nothing before its last component and gives ".", "/a/" gives "/", and "/a/b/" gives
    // "/a".
    if (previous == kNone)
        return ".";
    if (previous == 0)
        return rootDir();
    return p.substr(0, previous);
}

std::string CoFilePath::baseName() const {
    const std::string& p = path_;
    size_t end = p.size();
    size_t sep = p.rfind(pathSeparator());
    // One trailing separator is ignored: "a/b/" ends at 3 and starts at 2, giving "b". The size
    // test leaves "/" alone, whose base name is empty.
    if (p.size() > 1 && sep != kNone && sep + 1 == p.size()) {
        end = sep;
        sep = sep == 0 ? kNone : p.rfind(pathSeparator(), sep - 1);
    }
    size_t start = sep == kNone ? 0 : sep + 1;
    return p.substr(start, end - start);
}

std::string CoFilePath::name() const {
    std::string base = baseName();
    // Searched in the base name, where a leading dot starts no extension: ".profile" stays whole,
    // while "a.tar.pxz" becomes "a".
    size_t ext = findExtension(base.data(), base.size());
    if (ext != kNone)
        base.erase(ext - 1);
    return base;
}

const char* CoFilePath::genericPath(std::string& out) const {
    size_t first = path_.find_first_of("/\\");
    out = path_;
    // The first separator decides for the whole text: "a\b/c" becomes "a/b/c", but "a/b\c" is left
    // alone because there the backslash may be part of a name.
    if (first != kNone && path_[first] == '\\') {
        for (char& c : out) {
            if (c == '\\')
                c = '/';
        }
    }
    return out.c_str();
}

void CoFilePath::setGenericPath(const CoFilePath& other) {
    // Works on a copy, so `other` stays unchanged and may even be this object.
    std::string text = other.path_;
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    path_ = std::move(text);
    resetCache();
}

bool CoFilePath::isAbsolute() const {
    return !path_.empty() && isPathSeparator(path_[0]);
}

bool CoFilePath::pathContainsInvalidChars() const {
    return path_.find_first_of(invalidChars()) != kNone;
}

CoFilePath& CoFilePath::clean() {
    std::string out;
    out.reserve(path_.size());
    const size_t n = path_.size();
    for (size_t i = 0; i < n; ++i) {
        char c = path_[i];
        // Looks at the output, not the input, so runs collapse even across a dropped component:
        // "a//.//b" becomes "a/b". A ".." is kept, since its first dot is not followed by a
        // separator.
        bool afterSeparator = !out.empty() && isPathSeparator(out.back());
        if (isPathSeparator(c) && afterSeparator)
            continue;
        // "/./" loses the "./"; a leading "./" and a trailing "/." stay.
        if (c == '.' && afterSeparator && i + 1 < n && isPathSeparator(path_[i + 1])) {
            // Skips the separator after the dot as well; the one before it is already in the
            // output.
            ++i;
            continue;
        }
        out += c;
    }
    path_ = std::move(out);
    resetCache();
    return *this;
}

std::string CoFilePath::homeDir() {
    const char* home = std::getenv("HOME");
    return home != nullptr && home[0] != '\0' ? home : tempDir();
}

}  // namespace Vantle
