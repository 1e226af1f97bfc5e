// Preallocation routines and the file-system table on macOS: F_PREALLOCATE on HFS and
// APFS.
#include <fcntl.h>

#include <cerrno>

#include "CoFileIO.h"
#include "FileSystemDetection.h"
#include "StringUtil.h"

namespace Vantle {

namespace {

// The statfs type numbers of macOS.
constexpr unsigned long kTypeNfs = 2;
constexpr unsigned long kTypeHfs = 17;
// HFS reports itself under either of two numbers; both lead to FS_HFS and so to the same routine.
constexpr unsigned long kTypeHfsOld = 23;
constexpr unsigned long kTypeApfs = 24;

bool preallocateFPreallocate(FILE* file, uint64_t offset, uint64_t length, std::string& error) {
    int fd = -1;
    if (!fileSystemDetection::descriptorOf(file, fd, error))
        return false;
    // Counted from the end of what the file holds on disk; the size stays as it is.
    fstore_t store{};
    // Together the flags ask for one contiguous run and for all of it or nothing. A request that
    // cannot be met that way fails, and no second attempt with looser flags follows.
    store.fst_flags = F_ALLOCATECONTIG | F_ALLOCATEALL;
    store.fst_posmode = F_PEOFPOSMODE;
    store.fst_offset = static_cast<off_t>(offset);
    store.fst_length = static_cast<off_t>(length);
    // An output field: the kernel stores the number of bytes it allocated here. It is not read
    // afterwards, since success is judged by the result of fcntl alone.
    store.fst_bytesalloc = 0;
    if (::fcntl(fd, F_PREALLOCATE, &store) == -1) {
        // fcntl signals failure by -1 and leaves the reason in errno, which has to be turned into
        // text before anything else runs.
        error = StringUtil::errnoText(errno).c_str();
        return false;
    }
    return true;
}

}  // namespace

CoFileIO::Preallocator::FileSystem fileSystemDetection::kindOfType(unsigned long type,
                                                                   bool& known) {
    known = true;
    switch (type) {
        case kTypeNfs:
            return CoFileIO::Preallocator::FS_NFS;
        case kTypeHfs:
        case kTypeHfsOld:
            return CoFileIO::Preallocator::FS_HFS;
        case kTypeApfs:
            return CoFileIO::Preallocator::FS_APFS;
        default:
            // A type outside the table is FS_GENERIC, for which getPreallocateFunct below offers
            // METHOD_NONE only.
            return CoFileIO::Preallocator::FS_GENERIC;
    }
}

CoFileIO::PreallocateFunct CoFileIO::Preallocator::getPreallocateFunct(Method method,
                                                                       FileSystem fileSystem) {
    switch (method) {
        case METHOD_NONE:
            return fileSystemDetection::preallocateNothing;
        case METHOD_F_PREALLOCATE:
            // F_PREALLOCATE is offered on HFS and APFS alone. For other kinds, an undetected one
            // included, the null result is what isSupported reports as false.
            return fileSystem == FS_HFS || fileSystem == FS_APFS ? preallocateFPreallocate
                                                                 : nullptr;
        default:
            return nullptr;
    }
}

}  // namespace Vantle
