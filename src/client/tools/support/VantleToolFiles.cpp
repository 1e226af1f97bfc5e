#include "VantleToolFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "CoException.h"
#include "CoFilePath.h"
#include "CoFileScanner.h"
#include "FileCreation.h"

namespace VantleTool {

namespace {

std::string systemText(int error) {
    return std::strerror(error);
}

// Where a file is written: through a symbolic link to what it names, as opening the path
// would.
std::string resolvedTarget(const std::string& path) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            std::string target = resolved;
            std::free(resolved);
            return target;
        }
    }
    return path;
}

}  // namespace

bool readInputFile(const std::string& path, std::string& text, std::string& error) {
    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), &std::fclose);
    struct stat status {};
    if (file == nullptr || ::fstat(fileno(file.get()), &status) != 0) {
        error = systemText(errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        error = systemText(EISDIR);
        return false;
    }
    // Read to the end, whatever the file system says of its size (a pipe says 0): one
    // byte beyond the bound tells a file that is too large.
    std::string content;
    char chunk[65536];
    for (;;) {
        const std::size_t room = kMaxInputFileSize + 1 - content.size();
        const std::size_t got =
            std::fread(chunk, 1, room < sizeof chunk ? room : sizeof chunk, file.get());
        content.append(chunk, got);
        if (content.size() > kMaxInputFileSize) {
            error = "larger than " + std::to_string(kMaxInputFileSize) + " bytes";
            return false;
        }
        if (got == 0 || std::feof(file.get()) || std::ferror(file.get()))
            break;
    }
    if (std::ferror(file.get()) != 0) {
        error = systemText(errno);
        return false;
    }
    text = std::move(content);
    return true;
}

struct OutputFile::Imp {
    std::string target;
    bool inPlace = false;
    Vantle::fileCreation::PendingFile pending;
    FILE* stream = nullptr;
    std::size_t written = 0;

    // The stream writes through a descriptor of its own; the pending file keeps its
    // own to cut, close and rename the file.
    ~Imp() {
        if (stream != nullptr)
            std::fclose(stream);
    }
};

OutputFile::OutputFile() = default;

OutputFile::~OutputFile() = default;

bool OutputFile::open(const std::string& target, std::string& error) {
    auto imp = std::make_unique<Imp>();
    imp->target = resolvedTarget(target);
    struct stat existing {};
    const bool exists = ::stat(imp->target.c_str(), &existing) == 0;
    imp->inPlace = exists && !S_ISREG(existing.st_mode);
    const bool opened = imp->inPlace ? imp->pending.openInPlace(imp->target.c_str(), O_WRONLY, 0666)
                                     : imp->pending.createBeside(imp->target, 0666);
    if (!opened) {
        error = systemText(errno);
        return false;
    }
    if (exists && !imp->inPlace) {
        // The new file keeps what the old one was: its permission bits and, where this
        // process may give them, its owner and group.
        if (::fchmod(imp->pending.fd(), existing.st_mode & 07777) != 0 ||
            (::geteuid() == 0 &&
             ::fchown(imp->pending.fd(), existing.st_uid, existing.st_gid) != 0)) {
            error = systemText(errno);
            return false;
        }
    }
    const int fd = ::dup(imp->pending.fd());
    imp->stream = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (imp->stream == nullptr) {
        error = systemText(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    _imp = std::move(imp);
    return true;
}

bool OutputFile::isOpen() const {
    return _imp != nullptr;
}

bool OutputFile::write(const void* data, std::size_t size, std::string& error) {
    if (_imp == nullptr || _imp->stream == nullptr) {
        error = systemText(EBADF);
        return false;
    }
    const std::size_t put = std::fwrite(data, 1, size, _imp->stream);
    _imp->written += put;
    if (put != size) {
        error = systemText(errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string& error, std::size_t size) {
    if (_imp == nullptr) {
        error = systemText(EBADF);
        return false;
    }
    std::unique_ptr<Imp> imp = std::move(_imp);
    int failure = 0;
    if (imp->stream != nullptr) {
        errno = 0;
        if (std::fflush(imp->stream) != 0 || std::ferror(imp->stream) != 0)
            failure = errno != 0 ? errno : EIO;
    }
    if (failure == 0 && !imp->inPlace && size != npos && size < imp->written &&
        ::ftruncate(imp->pending.fd(), static_cast<off_t>(size)) != 0)
        failure = errno;
    if (imp->stream != nullptr) {
        if (std::fclose(imp->stream) != 0 && failure == 0)
            failure = errno;
        imp->stream = nullptr;
    }
    if (failure == 0)
        failure = imp->inPlace ? imp->pending.close()
                               : imp->pending.putInPlace(imp->target.c_str(), true);
    if (failure != 0) {
        error = systemText(failure);
        return false;
    }
    return true;
}

void OutputFile::discard() {
    _imp.reset();
}

bool listRegularFiles(const std::string& directory, std::vector<std::string>& paths,
                      std::string& error) {
    using Vantle::CoFilePath;
    using Vantle::CoFileScanner;
    try {
        CoFileScanner scanner;
        scanner.addFilter(CoFileScanner::TypeFilter(CoFilePath::REGULAR_FILE,
                                                    CoFileScanner::TypeFilter::INCLUDE));
        scanner.scan(CoFilePath(directory.c_str()), CoFileScanner::Options());
        scanner.sort(CoFileScanner::alphabeticalSorter);
        for (const CoFilePath& path : scanner.getResults())
            paths.emplace_back(path.c_str());
        return true;
    } catch (const Vantle::CoException& e) {
        error = e.what();
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}

bool isDirectory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string numberedPath(const std::string& path, int number) {
    Vantle::CoFilePath numbered(path.c_str());
    const std::string extension = numbered.extension();
    numbered.pruneExtension();
    return std::string(numbered.c_str()) + "_" + std::to_string(number) + "." + extension;
}

std::string baseName(const std::string& path) {
    return Vantle::CoFilePath(path.c_str()).baseName();
}

}  // namespace VantleTool
