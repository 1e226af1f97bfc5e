#include "FrameStore.h"

#include <utility>

namespace Vantle::test {

std::shared_ptr<const FrameStore::Bytes> FrameStore::find(const Map& map,
                                                          const std::string& key) const {
    std::lock_guard<std::mutex> guard(_mutex);
    const auto found = map.find(key);
    return found == map.end() ? nullptr : found->second;
}

std::shared_ptr<FrameStore::Bytes> FrameStore::block(Map& map, const std::string& key,
                                                     std::size_t size) {
    std::shared_ptr<Bytes> bytes;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        const auto found = map.find(key);
        // Only a block nobody else holds may be written: a reader may be sending it.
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
