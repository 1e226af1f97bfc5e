// A temporary directory for one test, removed with everything in it when the object
// goes. One thread at a time.
#pragma once

#include <string>
#include <vector>

namespace Vantle::test {

class TempDir {
public:
    // Creates a fresh directory under $TMPDIR (or /tmp, or under `parent` when given).
    explicit TempDir(const std::string& parent = std::string());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    // The path of an entry inside the directory.
    std::string file(const std::string& name) const { return _path + "/" + name; }

    // A path inside the directory of exactly `length` characters (up to PATH_MAX - 1),
    // whose directories exist, none of whose names is longer than 200 characters, and
    // whose last name has at least 100.
    std::string deepPath(size_t length) const;

    // Writes `content` to the entry `name` and returns its path.
    std::string write(const std::string& name, const std::string& content) const;
    // The whole content of a file, or the empty text when it cannot be read.
    static std::string read(const std::string& path);
    // The names in the directory (not "." and ".."), sorted.
    std::vector<std::string> names() const;

private:
    std::string _path;
};

}  // namespace Vantle::test
