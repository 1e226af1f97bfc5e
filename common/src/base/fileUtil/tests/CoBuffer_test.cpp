/*
 * Checks how a buffer obtains, keeps and gives back its block, and which allocator object the
 * library hands out. Tests that care about block traffic pass in a counting allocator that
 * forwards to the base class and can be told to refuse. The buffer sits in an inner scope wherever
 * the counts are compared after its destruction, because the last free happens in its destructor.
 * The allocator is declared before the buffer so that it outlives it.
 */
#include "CoBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace Vantle {
namespace {

// Counts blocks and can refuse them, to show what a buffer does with its allocator.
class CountingAllocator : public BufferAllocator {
public:
    // Uses the tagged base constructor. The untagged one makes the new object the answer of
    // getInstance(), as the last test of this file shows, and a test's local allocator should not
    // take that place.
    CountingAllocator() : BufferAllocator(NotInstance{}) {}
    void* allocate(size_t size, size_t alignment, bool zeroCopy) override {
        // Refusing comes before the counting, so a refused request appears neither in allocations
        // nor in sizes.
        if (refuse)
            return nullptr;
        ++allocations;
        sizes.push_back(size);
        return BufferAllocator::allocate(size, alignment, zeroCopy);
    }
    void free(void* block) override {
        // A null block is passed on but not counted; otherwise frees could not be compared with
        // allocations one to one.
        if (block != nullptr)
            ++frees;
        BufferAllocator::free(block);
    }

    bool refuse = false;
    int allocations = 0;
    int frees = 0;
    std::vector<size_t> sizes;
};

bool alignedTo(const void* block, size_t alignment) {
    return reinterpret_cast<uintptr_t>(block) % alignment == 0;
}

TEST(CoBuffer, NewBufferSelectsItsWholeAlignedBlock) {
    CoBuffer pageAligned(100);
    ASSERT_NE(pageAligned.getData(), nullptr);
    EXPECT_TRUE(alignedTo(pageAligned.getData(), 4096));
    EXPECT_EQ(pageAligned.getCapacity(), 100u);
    EXPECT_EQ(pageAligned.getSelection(), pageAligned.getData());
    EXPECT_EQ(pageAligned.getSelectionSize(), 100u);

    CoBuffer sectorAligned(1000, 512);
    EXPECT_TRUE(alignedTo(sectorAligned.getData(), 512));
    // Writes the full capacity, so a block shorter than the 1000 bytes it claims would be overrun
    // here, where a memory checker can see it.
    std::memset(sectorAligned.getData(), 0xAB, sectorAligned.getCapacity());
}

TEST(CoBuffer, ResetKeepsSmallOrSimilarBlocksAndReallocatesOthers) {
    struct Case {
        size_t capacity;
        size_t newSize;
        bool kept;
    };
    const Case cases[] = {
        {4096, 4000, true},    // small blocks stay for any smaller size
        {4096, 1, true},       //
        {4096, 5000, false},   // growing always reallocates
        {10990, 10000, true},  // 10000 * 11 / 10 = 11000 >= 10990
        {10990, 9000, false},  // too far below
        {10990, 10990, true},  //
    };
    for (const Case& c : cases) {
        CountingAllocator allocator;
        {
            CoBuffer buffer(c.capacity, 0, allocator);
            // The fill pattern shows that a kept block also keeps its bytes: the first byte is
            // looked at again after the reset.
            std::memset(buffer.getData(), 0x5A, buffer.getCapacity());
            void* before = buffer.getData();
            // For 10990 -> 9000 the limit is 9000 * 11 / 10 = 9900, which is below 10990, so the
            // block is exchanged. For 4096 -> 1 the same sum would ask for an exchange too, but
            // small blocks are exempt.
            buffer.reset(c.newSize);
            SCOPED_TRACE(testing::Message() << c.capacity << " -> " << c.newSize);
            EXPECT_EQ(buffer.getSelectionSize(), c.newSize);
            EXPECT_EQ(buffer.getSelection(), buffer.getData());
            if (c.kept) {
                EXPECT_EQ(buffer.getData(), before);
                EXPECT_EQ(buffer.getCapacity(), c.capacity);
                EXPECT_EQ(static_cast<unsigned char*>(buffer.getData())[0], 0x5A);
                EXPECT_EQ(allocator.allocations, 1);
            } else {
                EXPECT_EQ(buffer.getCapacity(), c.newSize);
                EXPECT_EQ(allocator.allocations, 2);
                EXPECT_EQ(allocator.sizes.back(), c.newSize);
                // The old block is already freed at this point, while the buffer still lives; the
                // new one follows in the destructor.
                EXPECT_EQ(allocator.frees, 1);
            }
        }
        // Checked after the inner scope has destroyed the buffer: one allocation and one free for
        // a kept block, two of each for an exchanged one.
        EXPECT_EQ(allocator.frees, allocator.allocations);
    }
}

TEST(CoBuffer, ResetToZeroFreesTheBlock) {
    CountingAllocator allocator;
    CoBuffer buffer(8192, 0, allocator);
    buffer.reset(0);
    EXPECT_EQ(buffer.getData(), nullptr);
    EXPECT_EQ(buffer.getCapacity(), 0u);
    EXPECT_EQ(buffer.getSelection(), nullptr);
    EXPECT_EQ(buffer.getSelectionSize(), 0u);
    EXPECT_EQ(allocator.frees, 1);
}

TEST(CoBuffer, EmptyAndMovedFromBuffersFreeNothing) {
    CountingAllocator allocator;
    {
        CoBuffer empty(0, 0, allocator);
        EXPECT_EQ(empty.getData(), nullptr);
        EXPECT_EQ(allocator.allocations, 0);

        CoBuffer source(100, 0, allocator);
        void* block = source.getData();
        CoBuffer moved(std::move(source));
        EXPECT_EQ(moved.getData(), block);
        EXPECT_EQ(moved.getCapacity(), 100u);
        EXPECT_EQ(source.getData(), nullptr);  // NOLINT: the moved-from state is the point
        EXPECT_EQ(source.getCapacity(), 0u);

        CoBuffer target(200, 0, allocator);
        target = std::move(moved);
        EXPECT_EQ(target.getData(), block);
        // Move assignment frees the 200-byte block at once instead of handing it to the source, so
        // the count is 1 while all the buffers are still in scope.
        EXPECT_EQ(allocator.frees, 1);  // the block target held before
        // Moving a buffer onto itself must not free the block it is about to keep.
        target = std::move(target);
        EXPECT_EQ(target.getData(), block);
    }
    // Two blocks were made, for source and target. One was freed by the assignment and one by
    // target's destructor; the empty and the moved-from buffers add nothing.
    EXPECT_EQ(allocator.allocations, 2);
    EXPECT_EQ(allocator.frees, 2);
}

TEST(CoBuffer, AdoptedBlockIsFreedThroughItsAllocator) {
    CountingAllocator allocator;
    // The block is made outside the buffer. The constructor that takes it also takes over its
    // release, so the test must not free it itself.
    void* block = allocator.allocate(64, 0, true);
    {
        CoBuffer buffer(allocator, block, 64);
        EXPECT_EQ(buffer.getData(), block);
        EXPECT_EQ(buffer.getSelectionSize(), 64u);
    }
    EXPECT_EQ(allocator.frees, 1);
}

TEST(CoBuffer, SwapAndSelectExchangeAndSetTheRange) {
    CoBuffer a(100);
    CoBuffer b(300);
    void* blockA = a.getData();
    a.swap(b);
    EXPECT_EQ(b.getData(), blockA);
    EXPECT_EQ(a.getCapacity(), 300u);
    char* start = static_cast<char*>(a.getData()) + 10;
    a.select(start, 20);
    EXPECT_EQ(a.getSelection(), start);
    EXPECT_EQ(a.getSelectionSize(), 20u);
}

TEST(CoBuffer, FailedAllocationLeavesAnEmptyBufferNotANullBlockWithACapacity) {
    CountingAllocator allocator;
    allocator.refuse = true;
    CoBuffer buffer(1 << 20, 0, allocator);
    EXPECT_EQ(buffer.getData(), nullptr);
    EXPECT_EQ(buffer.getCapacity(), 0u);
    EXPECT_EQ(buffer.getSelectionSize(), 0u);

    allocator.refuse = false;
    buffer.reset(5000);
    ASSERT_NE(buffer.getData(), nullptr);
    allocator.refuse = true;
    // Growing from 5000 to 100000 bytes needs a new block, and the refusal then leaves the buffer
    // empty: the old block is not kept as a fallback.
    buffer.reset(100000);
    EXPECT_EQ(buffer.getData(), nullptr);
    EXPECT_EQ(buffer.getCapacity(), 0u);
    EXPECT_EQ(buffer.getSelectionSize(), 0u);
    // A later small reset must allocate again rather than trust a capacity it lacks.
    allocator.refuse = false;
    buffer.reset(10);
    EXPECT_NE(buffer.getData(), nullptr);
}

TEST(BufferAllocator, InstanceIsTheLastConstructedAndNeverDangles) {
    BufferAllocator* first = BufferAllocator::getInstance();
    EXPECT_EQ(BufferAllocator::getInstance(), first);
    // The default allocator of CoBuffer is a separate object and must not be what getInstance()
    // returns.
    EXPECT_NE(first, &CoBuffer::theDefaultAllocator);
    {
        BufferAllocator local;
        EXPECT_EQ(BufferAllocator::getInstance(), &local);
        void* block = local.allocate(100, 256, true);
        EXPECT_TRUE(alignedTo(block, 256));
        local.free(block);
        local.free(nullptr);
        EXPECT_TRUE(local.ok());
    }
    // The local allocator is destroyed by now. The instance must be a living object again, which
    // allocating and freeing through it proves better than comparing pointers.
    BufferAllocator* after = BufferAllocator::getInstance();
    ASSERT_NE(after, nullptr);
    void* block = after->allocate(10, 0, true);
    EXPECT_NE(block, nullptr);
    after->free(block);
}

}  // namespace
}  // namespace Vantle
