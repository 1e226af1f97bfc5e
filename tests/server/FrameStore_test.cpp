// The test server's frame store: a writer gets a frame's old block back only once no
// reader holds it, and then after everything that reader did with it (ThreadSanitizer
// runs this: a reader's sending and the writer's filling never overlap).
#include "FrameStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <numeric>
#include <thread>

namespace Vantle::test {
namespace {

constexpr std::size_t kBytes = 4096;

TEST(FrameStore, AWriterGetsTheOldBlockOnlyWhenNoReaderHoldsIt) {
    FrameStore store;
    auto block = store.frameBlock("f", kBytes);
    const FrameStore::Bytes* first = block.get();
    store.putFrame("f", std::move(block));

    std::shared_ptr<const FrameStore::Bytes> reading = store.frame("f");
    auto fresh = store.frameBlock("f", kBytes);
    EXPECT_NE(fresh.get(), first) << "a reader still holds the old block";
    EXPECT_EQ(store.frame("f").get(), first) << "the old content stays until the new is put";
    fresh.reset();
    reading.reset();
    auto again = store.frameBlock("f", kBytes);
    EXPECT_EQ(again.get(), first) << "nobody holds it any more: no new allocation";
    store.putFrame("f", std::move(again));
    EXPECT_EQ(store.frame("nope"), nullptr);
}

// A reader on one thread sends the frame and lets it go; a writer on another takes the
// block back as soon as it is free and fills it. Nothing else orders the two threads, as
// nothing ordered two connections of the frame port.
TEST(FrameStore, AReadersUseOfABlockEndsBeforeAWriterRefillsIt) {
    for (int round = 0; round < 200; ++round) {
        FrameStore store;
        auto block = store.frameBlock("f", kBytes);
        std::iota(block->begin(), block->end(), 0);
        const FrameStore::Bytes* original = block.get();
        store.putFrame("f", std::move(block));

        std::shared_ptr<const FrameStore::Bytes> held = store.frame("f");
        std::atomic<bool> go{false};
        long sum = 0;
        std::thread reader([&] {
            while (!go.load(std::memory_order_relaxed)) {
            }
            for (const char byte : *held)  // the send
                sum += static_cast<unsigned char>(byte);
            held.reset();
        });
        go.store(true, std::memory_order_relaxed);
        std::shared_ptr<FrameStore::Bytes> refill;
        for (int tries = 0; tries < 10000000 && refill == nullptr; ++tries) {
            auto next = store.frameBlock("f", kBytes);
            if (next.get() == original)
                refill = std::move(next);
        }
        ASSERT_NE(refill, nullptr);
        std::memset(refill->data(), 'x', refill->size());
        store.putFrame("f", std::move(refill));
        reader.join();
        EXPECT_EQ(sum, 255L * 256 / 2 * (kBytes / 256)) << "the reader saw the old content";
    }
}

}  // namespace
}  // namespace Vantle::test
