// The allocator behind CoBuffer: aligned blocks, page-aligned unless the caller asks for
// another alignment, so that a block can serve direct I/O without a copy. Subclasses
// may hand out blocks from elsewhere; a buffer frees its block through the allocator
// that made it. getInstance is meant to be called first from one thread; allocate and
// free of the default allocator are safe from several threads.
#pragma once

#include <cstddef>

namespace Vantle {

class BufferAllocator {
public:
    // The process-wide allocator: the one constructed last, else a default one made now.
    static BufferAllocator* getInstance();

    // Becomes the process-wide allocator.
    BufferAllocator();
    // No longer the process-wide allocator when it was.
    virtual ~BufferAllocator();
    BufferAllocator(const BufferAllocator&) = delete;
    BufferAllocator& operator=(const BufferAllocator&) = delete;

    // A block of `size` bytes aligned to `alignment` (0: the page size), or null when
    // the system cannot provide it. Never throws.
    virtual void* allocate(size_t size, size_t alignment, bool zeroCopy);
    // Releases a block of this allocator; null is ignored.
    virtual void free(void* block);
    virtual bool ok() const;

protected:
    // For allocators that must not become the process-wide one.
    struct NotInstance {};
    explicit BufferAllocator(NotInstance) {}

private:
    static BufferAllocator* _instance;
};

}  // namespace Vantle
