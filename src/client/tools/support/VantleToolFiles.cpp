#include "VantleToolFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "CoException.h"
#include "CoFilePath.h"
#include "CoFileScanner.h"
#include "OutputPath.h"

namespace VantleTool {

namespace {

std::string systemText(int error) {
    return std::strerror(error);
}

// Whether the file of `status` is the one the tool's descriptor `stream` is open on.
bool isFileOf(int stream, const struct stat& status) {
    struct stat open {};
    return ::fstat(stream, &open) == 0 && open.st_dev == status.st_dev &&
           open.st_ino == status.st_ino;
}

// A standard stream the tool was started without gets a descriptor that refuses to be
// written (/dev/null, read-only), before the tool opens anything: otherwise the next
// file or socket opened would take its number, and what the tool prints, or the frames
// of "-f -", would go into it.
struct StandardStreamsKept {
    StandardStreamsKept() {
        for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            if (::fcntl(stream, F_GETFD) >= 0 || errno != EBADF)
                continue;
            const int fd = ::open("/dev/null", O_RDONLY);
            if (fd >= 0 && fd != stream) {
                ::dup2(fd, stream);
                ::close(fd);
            }
        }
    }
};
const StandardStreamsKept s_standardStreams;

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
    Vantle::fileCreation::ReplacingFile file;
    FILE* stream = nullptr;
    std::size_t written = 0;

    // The stream writes through a descriptor of its own; the file keeps its own to cut,
    // close and rename it.
    ~Imp() {
        if (stream != nullptr)
            std::fclose(stream);
    }
};

OutputFile::OutputFile() = default;

OutputFile::~OutputFile() = default;

bool OutputFile::open(const std::string& target, std::string& error) {
    auto imp = std::make_unique<Imp>();
    if (!imp->file.open(target, 0666, error))
        return false;
    const int fd = ::fcntl(imp->file.fd(), F_DUPFD_CLOEXEC, 0);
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
    if (failure == 0 && !imp->file.inPlace() && size != npos && size < imp->written &&
        ::ftruncate(imp->file.fd(), static_cast<off_t>(size)) != 0)
        failure = errno;
    if (imp->stream != nullptr) {
        if (std::fclose(imp->stream) != 0 && failure == 0)
            failure = errno;
        imp->stream = nullptr;
    }
    if (failure == 0)
        failure = imp->file.commit();
    if (failure != 0) {
        error = systemText(failure);
        return false;
    }
    return true;
}

void OutputFile::discard() {
    _imp.reset();
}

FILE* openOutputStream(const std::string& path, std::string& error) {
    const int fd = Vantle::fileCreation::openForWriting(path, 0666, error);
    if (fd < 0)
        return nullptr;
    FILE* stream = ::fdopen(fd, "w");
    if (stream == nullptr) {
        error = systemText(errno);
        ::close(fd);
    }
    return stream;
}

bool namesStream(const std::string& path) {
    if (path == "-")
        return true;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return false;
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        return true;
    // A regular file given by the name of a standard stream (/dev/stdout of "> file").
    return isFileOf(STDIN_FILENO, status) || isFileOf(STDOUT_FILENO, status);
}

bool isStandardOutput(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && isFileOf(STDOUT_FILENO, status);
}

namespace {

void removeOwnFilesAndEnd(int signal) {
    Vantle::fileCreation::removeTemporaryFiles();
    // The handler was reset on entry: the signal, raised again, ends the tool as it would
    // have, once this handler returns.
    ::raise(signal);
}

}  // namespace

void removeOwnFilesWhenStopped() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT}) {
        struct sigaction current {};
        // A signal the tool was started to ignore (a background job's SIGINT) stays
        // ignored.
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = &removeOwnFilesAndEnd;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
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
