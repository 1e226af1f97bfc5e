#include "FrameStore.h"

#include <utility>

namespace Vantle::test {

std::shared_ptr<const FrameStore::Bytes> FrameStore::find(const Map& map,
                                                          const std::string& key) const {
    std::shared_ptr<Bytes> held;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        const auto found = map.find(key);
        if (found == map.end())
            return nullptr;
        held = found->second;
    }
    // The reader's hold on the block ends under the mutex, as every other change of the
    // block's count does: a writer that finds the count at one under the mutex then comes
    // after everything the reader did with the bytes. The count alone, read without it,
    // would tell that the reader is done but not order its sending before the writing.
    const Bytes* bytes = held.get();
    return std::shared_ptr<const Bytes>(bytes,
                                        [this, held = std::move(held)](const Bytes*) mutable {
                                            std::lock_guard<std::mutex> guard(_mutex);
                                            held.reset();
                                        });
}

std::shared_ptr<FrameStore::Bytes> FrameStore::block(Map& map, const std::string& key,
                                                     std::size_t size) {
    std::shared_ptr<Bytes> bytes;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        const auto found = map.find(key);
        // Only a block nobody else holds may be written: a reader may be sending it.
        // Every hold is taken and given back under the mutex (find), so the count is
        // exact here.
        if (found != map.end() && found->second.use_count() == 1) {
            bytes = std::move(found->second);
            map.erase(found);
        }
    }
    if (!bytes)
        bytes = std::make_shared<Bytes>();
    bytes->resize(size);
    return bytes;
}

void FrameStore::put(Map& map, const std::string& key, std::shared_ptr<Bytes> bytes) {
    std::lock_guard<std::mutex> guard(_mutex);
    map[key] = std::move(bytes);
}

std::shared_ptr<const FrameStore::Bytes> FrameStore::frame(const std::string& id) const {
    return find(_frames, id);
}

std::shared_ptr<const FrameStore::Bytes> FrameStore::stream(const std::string& name) const {
    return find(_streams, name);
}

std::shared_ptr<FrameStore::Bytes> FrameStore::frameBlock(const std::string& id, std::size_t size) {
    return block(_frames, id, size);
}

void FrameStore::putFrame(const std::string& id, std::shared_ptr<Bytes> bytes) {
    put(_frames, id, std::move(bytes));
}

std::shared_ptr<FrameStore::Bytes> FrameStore::streamBlock(const std::string& name,
                                                           std::size_t size) {
    return block(_streams, name, size);
}

void FrameStore::putStream(const std::string& name, std::shared_ptr<Bytes> bytes) {
    put(_streams, name, std::move(bytes));
}

}  // namespace Vantle::test
