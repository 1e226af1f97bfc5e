#include "BufferAllocator.h"

namespace Vantle {

BufferAllocator* BufferAllocator::_instance = nullptr;

BufferAllocator* BufferAllocator::getInstance() {
    if (_instance == nullptr) {
        // Lives for the process; made on the first call that finds no allocator.
        static BufferAllocator processAllocator;
        _instance = &processAllocator;
    }
    return _instance;
}

BufferAllocator::BufferAllocator() {
    _instance = this;
}

BufferAllocator::~BufferAllocator() {
    // A process-wide pointer to a dead allocator would hand out its blocks to nobody.
    if (_instance == this)
        _instance = nullptr;
}

bool BufferAllocator::ok() const {
    return true;
}

}  // namespace Vantle
