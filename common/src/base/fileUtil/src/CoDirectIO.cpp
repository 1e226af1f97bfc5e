/*
 * Moves file content through read and write system calls in chunks of a size fixed at start-up,
 * direct where the transfer qualifies and buffered after a refusal. Both reads open a descriptor,
 * decide on direct I/O once and go through readWithFallback down to readChunks, which seeks by
 * itself. A write goes through a pending file to writeChunks, then is synced if asked, closed and,
 * when replacing, put in place, in that order. A copy alternates the same two chunk routines over
 * one aligned block. Shared state is limited to the environment settings, the direct I/O switch
 * and the two replaceable system calls.
 */
#include "CoDirectIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CoFileIO.h"
#include "CoMsgBuilder.h"
#include "FileCreation.h"
#include "StringUtil.h"
#include "seams/DirectIOSeam.h"

namespace Vantle {

namespace {

// 64 MiB, 67108864 bytes, a multiple of 512, so that cutting an aligned transfer into chunks keeps
// direct I/O possible.
constexpr long kDefaultChunkSize = 64L << 20;
// One read or write system call moves at most about 2 GiB on Linux; larger chunks only
// cost memory where a chunk is buffered.
constexpr long kMaxChunkSize = 1L << 30;
// Counted for each chunk anew, not for the whole write.
constexpr int kDefaultWriteAttempts = 10;

// A positive decimal number from the environment, else the default.
long positiveSetting(const char* name, long fallback, long maximum) {
    // Unset and empty both count as not given.
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    // strtoll reports overflow only through errno and leaves it alone on success, so it is cleared
    // first. The end pointer shows trailing text: "64k" stops at the k and gives the fallback, as
    // do "0" and "-5".
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0)
        return fallback;
    // Too large a number is cut to the maximum, not refused: a chunk size of 2147483648 becomes
    // 1073741824. This also keeps the later casts to size_t and int within range.
    return static_cast<long>(std::min<long long>(value, maximum));
}

struct Settings {
    // Bytes, from 1 to kMaxChunkSize; not forced to a multiple of 512, so a direct transfer cut by
    // an odd size may end up buffered.
    size_t chunkSize;
    // From 1 to 1000000, so that the first try of a chunk is always made.
    int writeAttempts;
};

const Settings& settings() {
    // A function-local static is initialized once, even with several threads calling; later
    // changes to the environment have no effect.
    static const Settings values{
        static_cast<size_t>(
            positiveSetting("ZK_DIO_OPTIMAL_CHUNK_SIZE", kDefaultChunkSize, kMaxChunkSize)),
        static_cast<int>(
            positiveSetting("ZK_DIO_MAX_CHUNK_WRITE_RETRIES", kDefaultWriteAttempts, 1000000)),
    };
    return values;
}

// Read before main, as a program's start-up environment.
const bool s_settingsRead = (settings(), true);

// Whether the environment turns direct I/O off. Only the presence of a variable counts, so one set
// to 0 or to nothing disables it too. The once flag limits the warning to a single post and
// publishes the result to other threads.
bool directIODisabled() {
    static std::once_flag once;
    static bool disabled = false;
    std::call_once(once, [] {
        disabled = std::getenv("ZK_BDSIO_DISABLE") != nullptr ||
                   std::getenv("ZK_DISABLE_DIRECT_IO") != nullptr;
        if (disabled)
            CO_MSG_WARN("Direct I/O disabled by env. var.");
    });
    return disabled;
}

// Null stands for the system call. Atomic because transfers on other threads may load the pointers
// while they are being set.
std::atomic<directIOSeam::ReadFunction> s_read{nullptr};
std::atomic<directIOSeam::WriteFunction> s_write{nullptr};

ssize_t callRead(int fd, void* buffer, size_t size) {
    // Loaded once into a local, so that the pointer tested is the pointer called even when it is
    // exchanged in between.
    directIOSeam::ReadFunction replacement = s_read.load();
    return replacement != nullptr ? replacement(fd, buffer, size) : ::read(fd, buffer, size);
}

ssize_t callWrite(int fd, const void* data, size_t size) {
    directIOSeam::WriteFunction replacement = s_write.load();
    return replacement != nullptr ? replacement(fd, data, size) : ::write(fd, data, size);
}

bool alignedTo(uintptr_t value, int alignment) {
    return value % static_cast<uintptr_t>(alignment) == 0;
}

// A file opened read-only for one transfer, closed at the end of its scope; a failed
// open is posted.
class ReadDescriptor {
public:
    explicit ReadDescriptor(const char* path, int extraFlags = 0)
        : _fd(::open(path, O_RDONLY | O_CLOEXEC | extraFlags)) {
        // errno is taken before the message is built, since the calls made for the message may
        // change it.
        _error = _fd < 0 ? errno : 0;
        if (_error != 0)
            CO_MSG_ERROR("Unable to open file '%s': %s", path,
                         StringUtil::errnoText(_error).c_str());
    }
    ~ReadDescriptor() {
        if (_fd >= 0)
            ::close(_fd);
    }
    // A copy would close the same descriptor twice, the second time perhaps one that has since
    // been given to another file.
    ReadDescriptor(const ReadDescriptor&) = delete;
    ReadDescriptor& operator=(const ReadDescriptor&) = delete;

    int fd() const { return _fd; }
    // 0, or the errno of the failed open.
    int error() const { return _error; }

private:
    // Negative when the open failed; the destructor then has nothing to close.
    int _fd;
    int _error;
};

// fstat of an open file, posting the failure: 0 or an errno value.
int statOpen(int fd, const char* path, struct stat& info) {
    if (::fstat(fd, &info) == 0)
        return 0;
    int error = errno;
    CO_MSG_ERROR("Unable to stat file '%s': %s.", path, StringUtil::errnoText(error).c_str());
    return error;
}

// Posts the failure and hands the error back, so that a caller can report and return in one
// statement.
int reportReadFailure(int error, size_t size, const char* path, off_t offset) {
    CO_MSG_ERROR("Unable to read %ld bytes from '%s' @ %zu: %s", static_cast<long>(size), path,
                 static_cast<size_t>(offset), StringUtil::errnoText(error).c_str());
    return error;
}

int reportWriteFailure(int error, size_t size, const char* path) {
    CO_MSG_ERROR("Unable to write %zu bytes to '%s': %s", size, path,
                 StringUtil::errnoText(error).c_str());
    return error;
}

}  // namespace

// Passing null brings the system call back. The two pointers are stored one after the other, so a
// transfer running meanwhile can meet the new read together with the old write.
void directIOSeam::setReadWrite(ReadFunction readFunction, WriteFunction writeFunction) {
    s_read.store(readFunction);
    s_write.store(writeFunction);
}

bool CoDirectIO::canDoDirectIO(const CoFilePath& path, const char* buffer, size_t size,
                               off_t offset) {
    // The cheap tests come first; the file system is looked up only for a transfer that passes
    // them all.
    if (directIODisabled())
        return false;
    if (!alignedTo(reinterpret_cast<uintptr_t>(buffer), kAlignment)) {
        CO_MSG_WARN("Direct I/O disabled, misaligned buffer %p not aligned on %d-bytes.",
                    static_cast<const void*>(buffer), kAlignment);
        return false;
    }
    // 4096 is 8 times 512 and passes; 1000 leaves a remainder of 488 and does not. A size of 0
    // passes.
    if (size % kAlignment != 0) {
        CO_MSG_WARN("Direct I/O disabled, I/O size %zd not multiple of %d.",
                    static_cast<ssize_t>(size), kAlignment);
        return false;
    }
    if (offset % kAlignment != 0) {
        CO_MSG_WARN("Direct I/O disabled, offset %ld not multiple of %d.",
                    static_cast<long>(offset), kAlignment);
        return false;
    }
    // Only the two network types are excluded; a file system that could not be recognized still
    // counts as fit, and a refusal by the system is left to the fallback.
    CoFileIO::Preallocator::FileSystem fileSystem = CoFileIO::Preallocator::findFileSystem(path);
    return fileSystem != CoFileIO::Preallocator::FS_NFS &&
           fileSystem != CoFileIO::Preallocator::FS_SMB_CIFS;
}

int CoDirectIO::readChunks(int fd, const char* path, char* buffer, size_t size, off_t offset,
                           size_t& bytesRead) {
    bytesRead = 0;
    if (size == 0) {
        CO_MSG_ERROR("File \"%s\" is empty.", path);
        return ENOENT;
    }
    // Always from the asked position: a retry must not go on where a failed attempt
    // left the file position.
    if (::lseek(fd, offset, SEEK_SET) < 0) {
        int error = errno;
        CO_MSG_ERROR("Failed to seek file \"%s\" at offset %ld: %s", path,
                     static_cast<long>(offset), StringUtil::errnoText(error).c_str());
        return error;
    }
    // A read may return less than asked, so the loop continues behind the bytes received until the
    // range is full or the file ends. A file of 1000 bytes asked for 1024 gives 1000, then 0, and
    // the result is success with bytesRead at 1000. Callers must therefore look at bytesRead, not
    // just at the return value.
    const size_t chunkSize = settings().chunkSize;
    while (bytesRead < size) {
        ssize_t got = callRead(fd, buffer + bytesRead, std::min(chunkSize, size - bytesRead));
        if (got < 0) {
            // A signal arrived before any data was moved; the same piece is asked for again,
            // without a limit on repeats.
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            break;
        bytesRead += static_cast<size_t>(got);
    }
    return 0;
}

int CoDirectIO::readWithFallback(int fd, const char* path, char* buffer, size_t size, off_t offset,
                                 size_t& bytesRead, bool& direct) {
    int error = readChunks(fd, path, buffer, size, offset, bytesRead);
    // These are the errors taken as a possible refusal of direct access; others are returned at
    // once. The second attempt starts over at the same offset and resets bytesRead, so bytes of a
    // half-finished first attempt are not counted twice.
    if (direct && (error == EIO || error == EFAULT || error == EINVAL)) {
        // When the switch fails, `direct` stays set but the second read is made all the same. When
        // it works, the cleared flag reaches the caller, and a copy goes on buffered for its
        // remaining blocks.
        if (int switchError = switchDirectIO(fd, false))
            CO_MSG_DEBUG("Cannot disable direct I/O for file: '%s' : %s ", path,
                         StringUtil::errnoText(switchError).c_str());
        else
            direct = false;
        CO_MSG_DEBUG("Read failed (%s).  Retrying without Direct IO",
                     StringUtil::errnoText(error).c_str());
        error = readChunks(fd, path, buffer, size, offset, bytesRead);
    }
    return error;
}

int CoDirectIO::readOpen(int fd, const char* path, char* buffer, size_t size, off_t offset,
                         size_t& bytesRead) {
    bool direct = false;
    if (canDoDirectIO(CoFilePath(path), buffer, size, offset)) {
        // Counted as on even when the switch failed: a read the system refuses is then
        // made again buffered all the same.
        if (int switchError = switchDirectIO(fd, true))
            CO_MSG_DEBUG("Cannot enable direct I/O for file: '%s' : %s ", path,
                         StringUtil::errnoText(switchError).c_str());
        direct = true;
    }
    return readWithFallback(fd, path, buffer, size, offset, bytesRead, direct);
}

int CoDirectIO::read(const char* path, char* buffer, size_t size, size_t& bytesRead, off_t offset) {
    bytesRead = 0;
    // The offset is clamped before use, so that the alignment test, the seek and the error message
    // all see the same start.
    const off_t start = offset < 0 ? 0 : offset;
    ReadDescriptor file(path);
    if (file.error() != 0)
        return file.error();
    int error = readOpen(file.fd(), path, buffer, size, start, bytesRead);
    return error != 0 ? reportReadFailure(error, size, path, start) : 0;
}

int CoDirectIO::read(const char* path, CoBuffer& buffer, size_t& bytesRead, off_t offset) {
    bytesRead = 0;
    const off_t start = offset < 0 ? 0 : offset;
    ReadDescriptor file(path);
    struct stat info {};
    // The failed open is tested first, as fstat needs a valid descriptor. Both failures have been
    // posted already and are only passed on.
    if (int error = file.error() != 0 ? file.error() : statOpen(file.fd(), path, info))
        return error;
    const int fd = file.fd();
    // Must come before the subtraction below, whose negative result would turn into a huge size_t.
    if (start > info.st_size)
        return reportReadFailure(EINVAL, 0, path, start);
    const size_t remainder = static_cast<size_t>(info.st_size - start);
    // Rounded up so that the size itself does not rule out direct I/O: for 1000 remaining bytes,
    // 1511 / 512 is 2 and the transfer is 1024. The offset is not adjusted and must be a multiple
    // of 512 by itself.
    const size_t transfer = (remainder + kAlignment - 1) / kAlignment * kAlignment;
    buffer.reset(transfer, kAlignment);
    // An allocation that failed shows as null data and is reported as ENOMEM.
    if (transfer != 0 && buffer.getData() == nullptr)
        return reportReadFailure(ENOMEM, transfer, path, start);
    int error =
        readOpen(fd, path, static_cast<char*>(buffer.getData()), transfer, start, bytesRead);
    if (error != 0)
        return reportReadFailure(error, transfer, path, start);
    // A file that grew meanwhile: only what belonged to it when it was measured.
    bytesRead = std::min(bytesRead, remainder);
    return 0;
}

int CoDirectIO::writeChunks(int fd, const char* path, const char* data, size_t size, bool& direct) {
    // Nothing seeks here: the kernel moves the file position along with `position`, so the caller
    // must have placed the descriptor at the start of the range.
    const size_t chunkSize = settings().chunkSize;
    const int attempts = settings().writeAttempts;
    size_t position = 0;
    while (position < size) {
        // With the default chunk, 150 MiB is written as 64, 64 and 22 MiB. The attempts are
        // refilled for each chunk, so a long write is not ended by rare interruptions spread over
        // it.
        const size_t chunkEnd = position + std::min(chunkSize, size - position);
        int attemptsLeft = attempts;
        while (position < chunkEnd) {
            const size_t asked = chunkEnd - position;
            ssize_t written = callWrite(fd, data + position, asked);
            if (written == static_cast<ssize_t>(asked)) {
                position = chunkEnd;
                break;
            }
            // Only meaningful when `written` is negative; the branches for partial and empty
            // writes set their own value before it is used.
            int error = errno;
            // EINVAL with direct I/O on is read as a refusal of the alignment and leads to a
            // buffered retry of the same bytes. Once `direct` is false, the same error falls to
            // the next branch and is final.
            if (written < 0 && error == EINVAL && direct) {
                if (int switchError = switchDirectIO(fd, false))
                    CO_MSG_DEBUG("Cannot disable direct I/O for file: '%s' : %s ", path,
                                 StringUtil::errnoText(switchError).c_str());
                else
                    direct = false;
                CO_MSG_DEBUG("Write failed (%zu bytes to %s).Retrying without Direct IO", asked,
                             path);
            } else if (written < 0 && error != EINTR) {
                // Errors such as a full disk are not retried. The size reported is that of the
                // whole request, not of the chunk.
                return reportWriteFailure(error, size, path);
            } else if (written > 0) {
                CO_MSG_DEBUG("Partially written chunk  (offset:%zu written:%zu/%zu bytes to %s).",
                             position, static_cast<size_t>(written), asked, path);
                // The new position need not be a multiple of 512. A direct write from there may be
                // refused with EINVAL, which the first branch turns into a buffered one.
                position += static_cast<size_t>(written);
                // Progress costs no attempt, but a chunk on its last attempt must finish.
                if (attemptsLeft > 1 || position == chunkEnd)
                    continue;
                error = EIO;
            } else if (written == 0) {
                error = EIO;  // no progress and no reason: a device that will not take data
            }
            // Reached after an interruption, a switch to buffered I/O or a write of nothing, each
            // of which uses up an attempt. With 10 attempts, the tenth such event within one chunk
            // ends the write with the last error.
            if (--attemptsLeft <= 0)
                return reportWriteFailure(error, size, path);
        }
    }
    return 0;
}

int CoDirectIO::write(const char* path, const char* data, size_t size, bool replace,
                      EnableFlag directIO, bool sync, off_t offset) {
    // With replace the old content stays until the new one is complete.
    fileCreation::PendingFile file;
    if (!(replace ? file.createBeside(path, 0666) : file.openInPlace(path, O_WRONLY, 0666))) {
        int error = errno;
        CO_MSG_ERROR("Unable to open file '%s': %s", path, StringUtil::errnoText(error).c_str());
        return error;
    }
    const int fd = file.fd();
    // Without bytes there is nothing to transfer, yet the steps below still run, so that an empty
    // file can be created or put in place of an old one.
    if (size != 0) {
        bool direct = false;
        // DIO_ENABLE does not ask canDoDirectIO first; a transfer that does not fit is tried
        // directly and relies on the fallback in writeChunks. DIO_AUTO asks first.
        if (directIO == DIO_ENABLE ||
            (directIO == DIO_AUTO && canDoDirectIO(CoFilePath(path), data, size, offset))) {
            // Counted as on even when the switch failed, as for a read.
            if (int error = switchDirectIO(fd, true))
                CO_MSG_DEBUG("Cannot enable direct I/O for file: '%s' : %s ", path,
                             StringUtil::errnoText(error).c_str());
            direct = true;
        }
        if (offset != 0 && ::lseek(fd, offset, SEEK_SET) < 0) {
            int error = errno;
            CO_MSG_ERROR("Unable to lseek file '%s' at offset %ld: %s", path,
                         static_cast<long>(offset), StringUtil::errnoText(error).c_str());
            return error;
        }
        if (int error = writeChunks(fd, path, data, size, direct))
            return error;
    }
    // Direct transfers skip the page cache, not the file's metadata: sync whenever asked.
    if (sync && ::fsync(fd) != 0) {
        int error = errno;
        CO_MSG_ERROR("Unable to sync file '%s': %s", path, StringUtil::errnoText(error).c_str());
        return error;
    }
    // Closing can still report a write error, so it comes before the new content takes over the
    // name.
    if (int error = file.close())
        return reportWriteFailure(error, size, path);
    if (replace) {
        if (int error = file.putInPlace(path, true)) {
            CO_MSG_ERROR("%s: %s", StringUtil::errnoText(error).c_str(), path);
            return error;
        }
        // The fsync above covers the content; the name is an entry of the directory, which has to
        // be synced as well. An error from here on leaves the new content already in place.
        if (sync) {
            if (int error = fileCreation::syncDirectoryOf(path)) {
                CO_MSG_ERROR("Unable to sync file '%s': %s", path,
                             StringUtil::errnoText(error).c_str());
                return error;
            }
        }
    }
    return 0;
}

int CoDirectIO::copyOpen(int fromFd, const char* from, int toFd, const char* to, size_t size) {
    // The block is the rounded size, at least 512 and at most one chunk: an empty file gets 512
    // bytes, one of 1000 bytes gets 1024, one of 200 MiB gets the default 64 MiB.
    const size_t chunkSize = settings().chunkSize;
    // At least one block, also for an empty file, whose size may be out of date.
    const size_t blockSize = std::min(
        chunkSize, std::max<size_t>(kAlignment, (size + kAlignment - 1) / kAlignment * kAlignment));
    CoBuffer buffer(blockSize, kAlignment);
    char* block = static_cast<char*>(buffer.getData());
    if (block == nullptr)
        return reportReadFailure(ENOMEM, blockSize, from, 0);
    // Each side is decided by itself, so a copy from a network mount can still write directly.
    // Here a failed switch means buffered from the start.
    bool readDirect =
        canDoDirectIO(CoFilePath(from), block, blockSize, 0) && switchDirectIO(fromFd, true) == 0;
    bool writeDirect =
        canDoDirectIO(CoFilePath(to), block, blockSize, 0) && switchDirectIO(toFd, true) == 0;
    size_t copied = 0;
    // The end is found by a read of nothing, not by `size`, so a source that grew or shrank since
    // it was measured is copied as far as it reaches.
    for (;;) {
        size_t got = 0;
        int error = readWithFallback(fromFd, from, block, blockSize, static_cast<off_t>(copied),
                                     got, readDirect);
        if (error != 0)
            return reportReadFailure(error, blockSize, from, static_cast<off_t>(copied));
        if (got == 0)
            return 0;
        // The last block is often no multiple of 512. For a file of 1000 bytes a direct write of
        // 1000 may be refused with EINVAL; writeChunks then clears `writeDirect` and writes it
        // buffered.
        if (int writeError = writeChunks(toFd, to, block, got, writeDirect))
            return writeError;
        // This is the offset of the next read, which seeks to it; the target needs no offset, as
        // its position advances with the writes.
        copied += got;
    }
}

int CoDirectIO::copyFile(const char* from, const char* to) {
    // Opened without waiting, so that a FIFO put in the file's place cannot block here.
    ReadDescriptor source(from, O_NONBLOCK);
    struct stat info {};
    if (int error = source.error() != 0 ? source.error() : statOpen(source.fd(), from, info))
        return error;
    if (!S_ISREG(info.st_mode)) {
        // Only a file's bytes can be copied: a FIFO or a device has no end to read to.
        CO_MSG_ERROR("Unable to copy '%s': %s", from, StringUtil::errnoText(EINVAL).c_str());
        return EINVAL;
    }
    // The non-blocking flag was wanted for the open alone. It is cleared once the source is known
    // to be a regular file, keeping the other status flags as they are.
    const int flags = ::fcntl(source.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(source.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return reportReadFailure(errno, 0, from, 0);
    // An existing target gives EEXIST and ENOENT gives 0, the one case that goes on; other
    // failures, such as EACCES on a directory, are returned as they are. This refuses before a
    // byte is copied.
    if (int error = ::access(to, F_OK) == 0 ? EEXIST : errno != ENOENT ? errno : 0) {
        CO_MSG_ERROR("Unable to open file '%s': %s", to, StringUtil::errnoText(error).c_str());
        return error;
    }
    // Owner-only until complete; the source's bits are set once the content is in.
    fileCreation::PendingFile file;
    if (!file.createBeside(to, 0600)) {
        int error = errno;
        CO_MSG_ERROR("Unable to open file '%s': %s", to, StringUtil::errnoText(error).c_str());
        return error;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    if (int error = copyOpen(source.fd(), from, file.fd(), to, size))
        return error;
    // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644
    // becomes 0644. fchmod ignores the umask. The fsync follows it, so that content and mode are
    // both flushed before the file gets its final name.
    int error =
        ::fchmod(file.fd(), info.st_mode & 07777) == 0 && ::fsync(file.fd()) == 0 ? 0 : errno;
    if (error == 0)
        error = file.putInPlace(to, false);
    if (error != 0)
        return reportWriteFailure(error, size, to);
    // The copy is complete and in place; only its name may not survive a crash yet.
    if (int syncError = fileCreation::syncDirectoryOf(to))
        CO_MSG_WARN("Unable to sync file '%s': %s", to, StringUtil::errnoText(syncError).c_str());
    return 0;
}

}  // namespace Vantle
