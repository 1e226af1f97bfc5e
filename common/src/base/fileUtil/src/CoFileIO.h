// A path with an open C stdio stream on it: open and close, flush, seek, item and
// formatted reads and writes, whole-file reads, advisory whole-file locks and
// preallocation of disk space. Every failure of the stream throws CoException with the
// errno text. One object is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "CoFilePath.h"

namespace Vantle {

class CoFileIO : public CoFilePath {
public:
    // Reserves `length` bytes from `offset` in the open file; false with the reason in
    // `error`.
    using PreallocateFunct = bool (*)(FILE* file, uint64_t offset, uint64_t length,
                                      std::string& error);

    // Which routine reserves disk space, on which kind of file system. One thread at a
    // time per object; the static members are safe from several threads.
    class Preallocator {
    public:
        enum Method : int32_t {
            METHOD_INVALID = -1,
            METHOD_NONE = 0,
            METHOD_FALLOCATE = 1,
            METHOD_RESERVE = 2,
            METHOD_F_PREALLOCATE = 3,
        };
        enum FileSystem : int32_t {
            FS_UNKNOWN = -1,
            FS_GENERIC = 0,
            FS_XFS = 1,
            FS_HFS = 2,
            FS_NFS = 3,
            FS_SMB_CIFS = 4,
            FS_APFS = 5,
        };

        Preallocator(Method method, FileSystem fileSystem)
            : method_(method), fileSystem_(fileSystem) {}
        // The file system of the path and the first method the platform offers on it.
        explicit Preallocator(const CoFilePath& path);

        // Finds the file system of the stream first when it is unknown. Throws when the
        // platform has no routine for the pair or the routine fails.
        void preallocate(FILE* file, uint64_t offset, uint64_t length) const;

        bool isSupported() const { return isSupported(method_, fileSystem_); }
        static bool isSupported(Method method, FileSystem fileSystem) {
            return getPreallocateFunct(method, fileSystem) != nullptr;
        }

        Method getMethod() const { return method_; }
        void setMethod(Method method) { method_ = method; }
        void setMethod(const char* name) { method_ = getMethodFromStr(name); }
        // By name in any case; anything else warns and gives METHOD_INVALID.
        static Method getMethodFromStr(const char* name);
        static const char* getMethodStr(Method method);
        const char* getMethodStr() const { return getMethodStr(method_); }

        FileSystem getFileSystem() const { return fileSystem_; }
        void setFileSystem(FileSystem fileSystem) { fileSystem_ = fileSystem; }
        void setFileSystem(const char* name) { fileSystem_ = getFileSystemFromStr(name); }
        // By name in any case; anything else warns and gives FS_UNKNOWN.
        static FileSystem getFileSystemFromStr(const char* name);
        static const char* getFileSystemStr(FileSystem fileSystem);
        const char* getFileSystemStr() const { return getFileSystemStr(fileSystem_); }

        // Platform operations. The routine for the pair, or null; METHOD_NONE gives one
        // that does nothing and succeeds.
        static PreallocateFunct getPreallocateFunct(Method method, FileSystem fileSystem);
        // The kind of file system holding the path (its directory when the path does
        // not exist yet) or the stream; FS_UNKNOWN when it cannot be found. Never throw.
        static FileSystem findFileSystem(const CoFilePath& path);
        static FileSystem findFileSystem(FILE* file);

    private:
        Method method_;
        mutable FileSystem fileSystem_;
    };

    CoFileIO(const char* a, const char* b = nullptr, const char* c = nullptr)
        : CoFilePath(a, b, c) {}
    explicit CoFileIO(const CoFilePath& path) : CoFilePath(path) {}
    explicit CoFileIO(const std::string& path) : CoFilePath(path) {}
    CoFileIO(CoFileIO&& other) noexcept;
    CoFileIO(const CoFileIO&) = delete;
    CoFileIO& operator=(const CoFileIO&) = delete;
    CoFileIO& operator=(CoFileIO&&) = delete;
    // Closes an owned stream; a failed close is posted as an error, never thrown.
    ~CoFileIO() override;

    // Opens the path with an fopen mode, closing an owned stream first. 0, or the errno
    // of the failed close or open; on failure no stream is held.
    int _openFile(const char* mode);
    void openFile(const char* mode);
    // Closes an owned stream and forgets any stream. Throws when the close fails, since
    // buffered writes may then be lost; the stream is gone all the same.
    void closeFile();
    // Closes an owned stream, empties the path and uses `file` without owning it.
    void setFilePtr(FILE* file);
    void setPath(const char* path);
    void setPath(const CoFilePath& path);
    FILE* getFilePtr() const { return file_; }
    bool isOpen() const { return file_ != nullptr; }

    void flushFile();
    void seek(uint64_t offset);
    // Items written; throws only when the stream reports an error (a short count alone
    // is none).
    size_t write(const void* data, size_t size, size_t count);
    size_t write(const std::string& text) { return write(text.data(), 1, text.size()); }
    int print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int scan(const char* format, ...) __attribute__((format(scanf, 2, 3)));
    // Items read; the end of the file is no error.
    size_t read(void* buffer, size_t size, size_t count);
    int getChar();
    int putChar(int c);
    void putStr(const char* text);
    // Exclusive advisory lock of the whole file, between processes; waits for it.
    void lock();
    void unlock();

    // The whole file. A file that changes size meanwhile gives the bytes read, up to
    // the size it had when opened.
    std::string openAndReadRawBuffer();
    // The same with a NUL appended.
    std::string openAndReadASCIIFile();

    // Without a stream, opens the path for reading and writing first: an existing file
    // keeps its content, a missing one is created anew.
    void preallocate(uint64_t offset, uint64_t length, const Preallocator& preallocator);

private:
    // The stream of a member that needs one; throws EBADF without.
    FILE* stream(const char* operation) const;
    [[noreturn]] void throwStreamError(int error, const char* operation) const;
    // Closes an owned stream and forgets any stream: 0 or the errno of fclose.
    int closeOwned();
    std::string readWhole(size_t extra);

    FILE* file_ = nullptr;
    bool opened_ = false;
};

}  // namespace Vantle
