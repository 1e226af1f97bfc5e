/*
 * Owns one block at a time and moves it between buffers by exchanging pointers, never bytes.
 * Construction by size and a reset that cannot reuse the block go through allocateBlock, while
 * release returns the block to the allocator stored with it. data_ remains the pointer to free,
 * wherever the selection points.
 */
#include "CoBuffer.h"

#include <utility>

namespace Vantle {

namespace {

// Blocks up to this size are kept for any smaller selection.
constexpr size_t kAlwaysKeptCapacity = 4096;

}  // namespace

CoBuffer::DefaultAllocator CoBuffer::theDefaultAllocator;

void* CoBuffer::DefaultAllocator::allocate(size_t size, size_t alignment, bool zeroCopy) {
    return BufferAllocator::allocate(size, alignment, zeroCopy);
}

void CoBuffer::DefaultAllocator::free(void* block) {
    BufferAllocator::free(block);
}

CoBuffer::CoBuffer(size_t size, size_t alignment)
    : CoBuffer(size, alignment, theDefaultAllocator) {}

CoBuffer::CoBuffer(size_t size, size_t alignment, BufferAllocator& allocator)
    : allocator_(&allocator) {
    allocateBlock(size, alignment);
}

CoBuffer::CoBuffer(BufferAllocator& allocator, void* block, size_t size)
    : data_(block),
      capacity_(size),
      selection_(block),
      selectionSize_(size),
      allocator_(&allocator) {}

// The source loses its allocator too, so a later reset on it allocates nothing and leaves it
// empty.
CoBuffer::CoBuffer(CoBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      selection_(std::exchange(other.selection_, nullptr)),
      selectionSize_(std::exchange(other.selectionSize_, 0)),
      allocator_(std::exchange(other.allocator_, nullptr)) {}

CoBuffer& CoBuffer::operator=(CoBuffer&& other) noexcept {
    if (this != &other) {
        // After this, the swap leaves taken without a block, so its destructor frees nothing.
        release();
        CoBuffer taken(std::move(other));
        swap(taken);
    }
    return *this;
}

CoBuffer::~CoBuffer() {
    release();
}

void CoBuffer::reset(size_t size, size_t alignment) {
    selectionSize_ = size;
    // With capacity 11000, a reset to 10000 computes 11000 and keeps the block, while 9999
    // computes 10998 and replaces it. Size 0 always releases.
    if (size != 0 && size <= capacity_ &&
        (capacity_ <= kAlwaysKeptCapacity || size * 11 / 10 >= capacity_)) {
        selection_ = data_;
        return;
    }
    // Freeing first means the old and new blocks never coexist, but the old bytes are lost even if
    // allocation fails.
    release();
    allocateBlock(size, alignment);
}

void CoBuffer::swap(CoBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(selection_, other.selection_);
    std::swap(selectionSize_, other.selectionSize_);
    std::swap(allocator_, other.allocator_);
}

void CoBuffer::allocateBlock(size_t size, size_t alignment) {
    data_ =
        size != 0 && allocator_ != nullptr ? allocator_->allocate(size, alignment, true) : nullptr;
    // Sizes that promise bytes a null block does not have would invite writes through it.
    capacity_ = data_ != nullptr ? size : 0;
    selection_ = data_;
    selectionSize_ = capacity_;
}

void CoBuffer::release() {
    if (data_ != nullptr && allocator_ != nullptr)
        allocator_->free(data_);
    data_ = nullptr;
    capacity_ = 0;
    selection_ = nullptr;
    selectionSize_ = 0;
}

}  // namespace Vantle
