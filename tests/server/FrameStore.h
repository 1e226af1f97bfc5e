// What the test server holds of frames and streams, in memory and apart from any wire:
// frames by frame ID, streams by name. A reader keeps the bytes it was given alive while
// a writer replaces them; a writer of a frame nobody reads gets its old block back, so
// that writing the same frame again and again allocates nothing. Safe to use from
// several threads (each frame connection has one).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vantle::test {

class FrameStore {
public:
    using Bytes = std::vector<char>;

    // Null when there is no such frame or stream. The bytes stay the reader's until the
    // last copy of the pointer goes, which takes the store's mutex.
    std::shared_ptr<const Bytes> frame(const std::string& id) const;
    std::shared_ptr<const Bytes> stream(const std::string& name) const;

    // A block of `size` bytes to fill with the new content of the frame (its old block
    // when no reader holds it), then to give back with putFrame.
    std::shared_ptr<Bytes> frameBlock(const std::string& id, std::size_t size);
    void putFrame(const std::string& id, std::shared_ptr<Bytes> bytes);
    std::shared_ptr<Bytes> streamBlock(const std::string& name, std::size_t size);
    void putStream(const std::string& name, std::shared_ptr<Bytes> bytes);

private:
    using Map = std::map<std::string, std::shared_ptr<Bytes>>;

    std::shared_ptr<const Bytes> find(const Map& map, const std::string& key) const;
    std::shared_ptr<Bytes> block(Map& map, const std::string& key, std::size_t size);
    void put(Map& map, const std::string& key, std::shared_ptr<Bytes> bytes);

    mutable std::mutex _mutex;
    Map _frames;
    Map _streams;
};

}  // namespace Vantle::test
