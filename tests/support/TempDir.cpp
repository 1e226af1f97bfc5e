/*
 * Makes a uniquely named directory and removes its whole tree when the object goes. The
 * constructor fixes the path that the other members build on; read() alone takes a full path.
 * Failing to create or write throws, while reading, listing and removing fail silently.
 */
#include "TempDir.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace Vantle::test {

namespace {

// Returns 0 even when the removal failed: another value would end nftw's walk and leave the rest
// of the tree.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

}  // namespace

TempDir::TempDir(const std::string& parent) {
    std::string base = parent;
    if (base.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    }
    std::string pattern = base + "/vantle-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp writes the chosen name over the X's, so it needs a mutable, null-ended copy.
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed under " + base);
    }
    _path = buffer.data();
}

TempDir::~TempDir() {
    // Contents come before their directory, which must be empty to be removed; symbolic links are
    // removed, not followed.
    nftw(_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::deepPath(size_t length) const {
    constexpr size_t kLongestName = 200;
    constexpr size_t kShortestLastName = 100;
    std::string path = _path;
    if (length < path.size() + 1 + kShortestLastName)
        throw std::runtime_error("no room for a deep path under " + _path);
    size_t left = length - path.size() - 1;  // after the next '/'
    while (left > kLongestName) {
        // Holds back 101 characters for a slash and the last name. With a 30-character _path and
        // length 500, left is 469: a name of 200 leaves 268, one of 167 leaves 100 for the file.
        const size_t name = std::min(kLongestName, left - kShortestLastName - 1);
        path += "/" + std::string(name, 'd');
        // Paths of different lengths share their first directories, so an existing one is fine.
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + path);
        left -= name + 1;
    }
    return path + "/" + std::string(left, 'f');
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    std::string path = file(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

std::string TempDir::read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> TempDir::names() const {
    std::vector<std::string> found;
    DIR* dir = ::opendir(_path.c_str());
    while (dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            found.push_back(name);
    }
    if (dir != nullptr)
        ::closedir(dir);
    // readdir promises no order.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace Vantle::test
