/*
 * Lets several threads write, read and copy files at the same time, so that state shared inside
 * the transfer code is used concurrently, beginning with its first use. Each thread has its own
 * block, paths and failure counter, so the test needs no lock, and results are checked after the
 * join.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CoBuffer.h"
#include "CoDirectIO.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using test::TempDir;

TEST(CoDirectIOThreads, ThreadsTransferTheirOwnFilesAtOnce) {
    TempDir dir;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CoBuffer block(8192, 512);
            // A different letter per thread fills the block.
            std::memset(block.getData(), 'a' + t, 8192);
            const char* data = static_cast<const char*>(block.getData());
            std::string path = dir.file("f" + std::to_string(t));
            std::string copy = dir.file("c" + std::to_string(t));
            for (int round = 0; round < kRounds; ++round) {
                // The first decision of the process happens in one of these threads.
                const size_t size = 8192 - 512 * static_cast<size_t>(round % 4);
                // Sizes run through 8192, 7680, 7168 and 6656 bytes, all multiples of 512, so they
                // stay suitable for direct transfers while the file length changes between rounds.
                failures[t] += CoDirectIO::write(path.c_str(), data, size, true,
                                                 CoDirectIO::DIO_AUTO, false, 0) != 0;
                CoBuffer read;
                size_t bytesRead = 0;
                failures[t] += CoDirectIO::read(path.c_str(), read, bytesRead, 0) != 0;
                failures[t] += bytesRead != size;
                failures[t] += CoDirectIO::copyFile(path.c_str(), copy.c_str()) != 0;
                failures[t] += TempDir::read(copy).size() != size;
                // copyFile does not replace an existing target, so the copy has to go before the
                // next round.
                std::remove(copy.c_str());
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace Vantle
