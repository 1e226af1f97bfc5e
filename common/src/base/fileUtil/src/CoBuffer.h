// An owned, aligned block of bytes with a selected range inside it, freed through the
// allocator that made it. Blocks are kept across resets to similar sizes, so a buffer
// reused for successive frames or file reads is not reallocated each time. One thread
// at a time.
#pragma once

#include <cstddef>

#include "BufferAllocator.h"

namespace Vantle {

class CoBuffer {
public:
    // The allocator of every buffer made without one; it never becomes
    // BufferAllocator::getInstance.
    class DefaultAllocator : public BufferAllocator {
    public:
        DefaultAllocator() : BufferAllocator(NotInstance{}) {}
        void* allocate(size_t size, size_t alignment, bool zeroCopy) override;
        void free(void* block) override;
    };
    static DefaultAllocator theDefaultAllocator;

    // A block of `size` bytes (none for 0) aligned to `alignment` (0: the page size).
    // When the allocation fails the buffer is empty: no block and capacity 0.
    explicit CoBuffer(size_t size = 0, size_t alignment = 0);
    CoBuffer(size_t size, size_t alignment, BufferAllocator& allocator);
    // Adopts a block made by `allocator`; the buffer frees it.
    CoBuffer(BufferAllocator& allocator, void* block, size_t size);
    CoBuffer(CoBuffer&& other) noexcept;
    CoBuffer& operator=(CoBuffer&& other) noexcept;
    CoBuffer(const CoBuffer&) = delete;
    CoBuffer& operator=(const CoBuffer&) = delete;
    virtual ~CoBuffer();

    // Selects `size` bytes from the start of the block. The block stays when the size
    // fits and the block is small (4096 bytes or less) or the size is within about 10%
    // of it; otherwise a new block of exactly `size` bytes replaces it. The bytes are
    // never copied. When the allocation fails the buffer is left empty.
    void reset(size_t size, size_t alignment = 0);
    // The range is not validated.
    void select(void* start, size_t size) {
        selection_ = start;
        selectionSize_ = size;
    }
    void swap(CoBuffer& other) noexcept;

    void* getData() const { return data_; }
    size_t getCapacity() const { return capacity_; }
    void* getSelection() const { return selection_; }
    size_t getSelectionSize() const { return selectionSize_; }

private:
    void allocateBlock(size_t size, size_t alignment);
    void release();

    void* data_ = nullptr;
    size_t capacity_ = 0;
    void* selection_ = nullptr;
    size_t selectionSize_ = 0;
    BufferAllocator* allocator_ = nullptr;
};

}  // namespace Vantle
