/*
 * Wraps a C stream together with its path and turns stream failures into exceptions. A stream
 * opened here is owned and closed here; one handed in from outside is borrowed and merely let go.
 * Operations fetch the stream through one checked accessor that clears old error state, so that
 * the error test after the call speaks for that call alone. The nested preallocator picks a
 * routine by method and file system to reserve disk space for such a stream.
 */
#include "CoFileIO.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <limits>

#include "CoException.h"
#include "CoMsgBuilder.h"
#include "FileCreation.h"
#include "zkAssert.h"
#include "StringUtil.h"

namespace Vantle {

namespace {

// One row of a table that links an enum value to its text, searched in both directions by the two
// templates below.
template <class Enum>
struct Named {
    Enum value;
    const char* name;
};

// METHOD_INVALID has no row, so looking up its name fails.
constexpr Named<CoFileIO::Preallocator::Method> kMethodNames[] = {
    {CoFileIO::Preallocator::METHOD_NONE, "None"},
    {CoFileIO::Preallocator::METHOD_FALLOCATE, "FAllocate"},
    {CoFileIO::Preallocator::METHOD_RESERVE, "Reserve"},
    {CoFileIO::Preallocator::METHOD_F_PREALLOCATE, "F_Preallocate"},
};

// The whole name has to match, apart from case: "xfs" finds XFS, but "HFS" alone finds nothing.
// FS_UNKNOWN has no row.
constexpr Named<CoFileIO::Preallocator::FileSystem> kFileSystemNames[] = {
    {CoFileIO::Preallocator::FS_GENERIC, "Generic"},   {CoFileIO::Preallocator::FS_XFS, "XFS"},
    {CoFileIO::Preallocator::FS_HFS, "HFS/HFS Plus"},  {CoFileIO::Preallocator::FS_NFS, "NFS"},
    {CoFileIO::Preallocator::FS_SMB_CIFS, "SMB/CIFS"}, {CoFileIO::Preallocator::FS_APFS, "APFS"},
};

// The value named `name` in any case; false when the table has none.
template <class Enum, size_t N>
bool valueByName(const Named<Enum> (&table)[N], const char* name, Enum& value) {
    // `value` is written only on a match, so a caller's preset survives a failed search and serves
    // as its result. A null name matches nothing.
    for (const Named<Enum>& entry : table) {
        if (name != nullptr && strcasecmp(name, entry.name) == 0) {
            value = entry.value;
            return true;
        }
    }
    return false;
}

// The name of `value`, or null when the table has none.
template <class Enum, size_t N>
const char* nameOf(const Named<Enum> (&table)[N], Enum value) {
    for (const Named<Enum>& entry : table) {
        if (entry.value == value)
            return entry.name;
    }
    return nullptr;
}

}  // namespace

// ---- Preallocator ----

CoFileIO::Preallocator::Preallocator(const CoFilePath& path)
    : method_(METHOD_NONE), fileSystem_(findFileSystem(path)) {
    // In order of preference: the first method with a routine for this file system wins. When none
    // has one, METHOD_NONE stays.
    for (Method method : {METHOD_F_PREALLOCATE, METHOD_RESERVE, METHOD_FALLOCATE}) {
        if (getPreallocateFunct(method, fileSystem_) != nullptr) {
            method_ = method;
            break;
        }
    }
}

void CoFileIO::Preallocator::preallocate(FILE* file, uint64_t offset, uint64_t length) const {
    // The type may not have been recognized from the path, so it is looked up again from the open
    // file. The answer is kept in the object, although the method is const, and later calls do not
    // ask again.
    if (fileSystem_ == FS_UNKNOWN)
        fileSystem_ = findFileSystem(file);
    PreallocateFunct routine = getPreallocateFunct(method_, fileSystem_);
    if (routine == nullptr) {
        CO_MSG_ERROR("Unsupported preallocation type '%s' on filesystem type '%s'.",
                     getMethodStr(method_), getFileSystemStr(fileSystem_));
        CO_THROW("Unsupported preallocation type");
    }
    // The routine tells of failure by returning false and filling in the text, which is both
    // posted and thrown.
    std::string error;
    if (!routine(file, offset, length, error)) {
        CO_MSG_WARN("Could not preallocate space: %s.", error.c_str());
        CO_THROW(error.c_str());
    }
}

CoFileIO::Preallocator::Method CoFileIO::Preallocator::getMethodFromStr(const char* name) {
    Method method = METHOD_INVALID;
    if (!valueByName(kMethodNames, name, method))
        CO_MSG_WARN("Invalid media preallocation type string '%s'", name != nullptr ? name : "");
    return method;
}

const char* CoFileIO::Preallocator::getMethodStr(Method method) {
    const char* name = nameOf(kMethodNames, method);
    // The empty string keeps the result usable in a %s format, where null would not be.
    if (name == nullptr) {
        ZK_TSY_ASSERT(!"Unhandle file system preallocation method");
        return "";
    }
    return name;
}

CoFileIO::Preallocator::FileSystem CoFileIO::Preallocator::getFileSystemFromStr(const char* name) {
    FileSystem fileSystem = FS_UNKNOWN;
    if (!valueByName(kFileSystemNames, name, fileSystem))
        CO_MSG_WARN("Invalid file system type string '%s'", name != nullptr ? name : "");
    return fileSystem;
}

const char* CoFileIO::Preallocator::getFileSystemStr(FileSystem fileSystem) {
    const char* name = nameOf(kFileSystemNames, fileSystem);
    if (name == nullptr) {
        ZK_TSY_ASSERT(!"Unhandle file system type");
        return "";
    }
    return name;
}

// ---- CoFileIO ----

CoFileIO::CoFileIO(CoFileIO&& other) noexcept
    : CoFilePath(), file_(other.file_), opened_(other.opened_) {
    // The base starts with an empty path, so appending the other path amounts to a copy.
    concatenate(other.c_str());
    // The source gives up the stream, otherwise both destructors would close it.
    other.file_ = nullptr;
    other.opened_ = false;
}

// A destructor must not throw, so a failed close is only posted here, where closeFile would raise
// it.
CoFileIO::~CoFileIO() {
    int error = closeOwned();
    if (error != 0)
        CO_MSG_ERROR("Could not close \"%s\": %s", c_str(), StringUtil::errnoText(error).c_str());
}

// Closes an owned stream, or just forgets a borrowed one, and returns 0 or an errno value.
// Returning rather than throwing lets the destructor and the clean-up in readWhole use it.
int CoFileIO::closeOwned() {
    int error = 0;
    if (opened_) {
        ZK_TSY_ASSERT(file_);
        // A failure that left errno at 0 becomes EIO, since 0 would read as success.
        if (file_ != nullptr && std::fclose(file_) != 0)
            error = errno != 0 ? errno : EIO;
    }
    // Reset even when fclose failed: the stream may not be used or closed again after that call.
    file_ = nullptr;
    opened_ = false;
    return error;
}

// Returns the error instead of throwing. After a failed open the object holds no stream, as the
// earlier one is already closed.
int CoFileIO::_openFile(const char* mode) {
    int error = closeOwned();
    if (error != 0)
        return error;
    FILE* file = std::fopen(c_str(), mode);
    if (file == nullptr)
        return errno;
    file_ = file;
    opened_ = true;
    return 0;
}

void CoFileIO::openFile(const char* mode) {
    // Closed here first so that a failing close is reported as such and not as a failed open; the
    // close inside _openFile then finds nothing to do.
    closeFile();
    int error = _openFile(mode);
    if (error != 0)
        CO_THROW(StringUtil::errnoText(error).c_str(), "Could not open \"%s\" (flags:%s)", c_str(), mode);
}

void CoFileIO::closeFile() {
    int error = closeOwned();
    if (error != 0)
        CO_THROW(StringUtil::errnoText(error).c_str(), "Could not close \"%s\"", c_str());
}

// Takes a stream that the caller keeps owning: closeFile has left opened_ false, so this object
// never closes it. The path is emptied because it would name another file.
void CoFileIO::setFilePtr(FILE* file) {
    closeFile();
    CoFilePath::setPath(std::string());
    file_ = file;
}

void CoFileIO::setPath(const char* path) {
    // Before the path changes, so that an error names the file it belongs to; if it throws, the
    // old path stays.
    closeFile();
    CoFilePath::setPath(std::string(path != nullptr ? path : ""));
}

void CoFileIO::setPath(const CoFilePath& path) {
    closeFile();
    CoFilePath::setPath(path.path());
}

FILE* CoFileIO::stream(const char* operation) const {
    ZK_TSY_ASSERT(file_);
    if (file_ == nullptr)
        CO_THROW(StringUtil::errnoText(EBADF).c_str(), "No stream to %s \"%s\"", operation, c_str());
    // The error flag of a stream is sticky, and one left from an earlier call would make the next
    // one look failed. The end-of-file flag goes too, so a read after the end tries again. errno
    // starts at 0 so that a failure without a reason can be told apart and reported as EIO.
    std::clearerr(file_);
    errno = 0;
    return file_;
}

void CoFileIO::throwStreamError(int error, const char* operation) const {
    CO_THROW(StringUtil::errnoText(error != 0 ? error : EIO).c_str(), "Could not %s \"%s\"", operation, c_str());
}

void CoFileIO::flushFile() {
    if (std::fflush(stream("flush")) != 0)
        CO_THROW(StringUtil::errnoText(errno).c_str(), "Could not flush \"%s\"", c_str());
}

void CoFileIO::seek(uint64_t offset) {
    FILE* file = stream("seek");
    // A larger offset would turn negative in the cast to off_t. It is refused with EINVAL without
    // calling fseeko, which is why errno is not used in that case.
    const bool representable = offset <= static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (!representable || fseeko(file, static_cast<off_t>(offset), SEEK_SET) < 0)
        CO_THROW(StringUtil::errnoText(representable ? errno : EINVAL).c_str(), "Could not seek to %lu in \"%s\"",
                 static_cast<unsigned long>(offset), c_str());
}

size_t CoFileIO::write(const void* data, size_t size, size_t count) {
    FILE* file = stream("write");
    // Counts items, not bytes: three items of 8 bytes return 3. The data may still sit in the
    // stream's buffer, so a full disk can show up only in flushFile or closeFile.
    size_t written = std::fwrite(data, size, count, file);
    if (std::ferror(file))
        throwStreamError(errno, "write");
    return written;
}

int CoFileIO::print(const char* format, ...) {
    FILE* file = stream("print to");
    va_list args;
    va_start(args, format);
    int result = std::vfprintf(file, format, args);
    // Must run before the throw below, since va_end is required in the function that called
    // va_start.
    va_end(args);
    if (std::ferror(file))
        throwStreamError(errno, "print to");
    return result;
}

int CoFileIO::scan(const char* format, ...) {
    FILE* file = stream("scan");
    va_list args;
    va_start(args, format);
    // Returns the number of fields converted, or EOF when the input ends before the first; neither
    // that nor a mismatch throws.
    int result = std::vfscanf(file, format, args);
    va_end(args);
    if (std::ferror(file))
        throwStreamError(errno, "scan");
    return result;
}

size_t CoFileIO::read(void* buffer, size_t size, size_t count) {
    FILE* file = stream("read");
    // Fewer items than asked without a stream error means the end of the file, which is not an
    // exception.
    size_t items = std::fread(buffer, size, count, file);
    if (std::ferror(file))
        throwStreamError(errno, "read");
    return items;
}

int CoFileIO::getChar() {
    FILE* file = stream("read");
    // EOF is returned both at the end and on an error; the flag tested next tells them apart.
    int c = std::getc(file);
    if (std::ferror(file))
        throwStreamError(errno, "read");
    return c;
}

int CoFileIO::putChar(int c) {
    FILE* file = stream("write");
    int result = std::putc(c, file);
    if (std::ferror(file))
        throwStreamError(errno, "write");
    return result;
}

void CoFileIO::putStr(const char* text) {
    // The terminating zero is not written and no newline is added; `text` must not be null.
    write(text, 1, std::strlen(text));
}

void CoFileIO::lock() {
    int fd = fileno(stream("lock"));
    // Waits until the lock is free, and waits again when a signal interrupts it. The lock is
    // advisory, so it holds off only those who also call flock.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            throwStreamError(errno, "lock");
    }
}

void CoFileIO::unlock() {
    if (::flock(fileno(stream("unlock")), LOCK_UN) != 0)
        throwStreamError(errno, "unlock");
}

std::string CoFileIO::readWhole(size_t extra) {
    openFile("r");
    std::string content;
    try {
        // The size of the file just opened, not of whatever the path names by now.
        struct stat info {};
        if (::fstat(fileno(file_), &info) != 0)
            CO_THROW(StringUtil::errnoText(errno).c_str(), "Could not read \"%s\"", c_str());
        size_t size = static_cast<size_t>(info.st_size);
        // The string is sized first and read into directly; `extra` bytes behind the content are
        // zero. For 1000 bytes and an extra of 1 it holds 1001, the last one zero.
        content.resize(size + extra);
        size_t got = read(content.data(), 1, size);
        // A file that shrank meanwhile: what was read, not a tail of zeros.
        content.resize(got + extra);
    } catch (...) {
        // The close error is dropped here, so that the exception already under way reaches the
        // caller.
        closeOwned();
        throw;
    }
    closeFile();
    return content;
}

std::string CoFileIO::openAndReadRawBuffer() {
    return readWhole(0);
}

std::string CoFileIO::openAndReadASCIIFile() {
    // One zero byte follows the text for code that expects a terminator; it counts in the size of
    // the returned string.
    return readWhole(1);
}

void CoFileIO::preallocate(uint64_t offset, uint64_t length, const Preallocator& preallocator) {
    // A stream already held is used as it is; only without one is the file opened from the path,
    // and it then stays open after the call.
    if (file_ == nullptr) {
        // Reserving space must never cost the file its content.
        int fd = fileCreation::openOrCreate(c_str(), O_RDWR, 0666);
        if (fd < 0)
            CO_THROW(StringUtil::errnoText(errno).c_str(), "Could not open \"%s\" (flags:%s)", c_str(), "w+");
        FILE* file = ::fdopen(fd, "r+");
        if (file == nullptr) {
            // Saved before the close, which may change errno. Until fdopen succeeds the descriptor
            // belongs to no stream and has to be closed by hand.
            int error = errno;
            ::close(fd);
            CO_THROW(StringUtil::errnoText(error).c_str(), "Could not open \"%s\" (flags:%s)", c_str(), "w+");
        }
        // From here the stream owns the descriptor and this object owns the stream, so even if the
        // reservation throws, the destructor closes both.
        file_ = file;
        opened_ = true;
    }
    preallocator.preallocate(stream("preallocate"), offset, length);
}

}  // namespace Vantle
