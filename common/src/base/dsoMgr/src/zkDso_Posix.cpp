// Dynamic modules through the POSIX loader, the same on Linux and macOS but for the
// default file extension.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CoMsgBuilder.h"
#include "zkDso.h"

namespace Vantle {

namespace {

// Read before main: a plain presence test.
const bool s_debug = std::getenv("ZK_DSO_DEBUG") != nullptr;

// Empty stands for no error, which getErrorString turns into "Success".
thread_local std::string t_lastError;

// The environment is read once, on the first open, so setting ZK_DSO_RLD_NOW later changes
// nothing; threads that arrive together wait until the mode is set.
int bindingMode() {
    static std::once_flag once;
    static int mode = RTLD_LAZY;
    std::call_once(once,
                   [] { mode = std::getenv("ZK_DSO_RLD_NOW") != nullptr ? RTLD_NOW : RTLD_LAZY; });
    return mode;
}

}  // namespace

ZkDso::ZkDso(const char* path) {
    const int mode = bindingMode();
    t_lastError.clear();
    dlerror();
    _handle = dlopen(path, mode);
    if (_handle != nullptr) {
        if (path != nullptr) {
            const size_t length = std::strlen(path);
            // A copy of its own, with the terminating NUL, so the caller's buffer may go away
            // after the call.
            _name = std::make_unique<char[]>(length + 1);
            std::memcpy(_name.get(), path, length + 1);
        }
        return;
    }
    if (s_debug) {
        if (const char* error = dlerror())
            t_lastError = error;
        CO_MSG_ERROR("DSO Error: %s\n", getErrorString());
    }
}

// There is no dlclose here, so addresses got from getSymbol stay valid after the object is gone.
ZkDso::~ZkDso() = default;

std::unique_ptr<ZkDso> ZkDso::openDso(const char* path) {
    auto dso = std::make_unique<ZkDso>(path);
    if (dso->_handle == nullptr)
        return nullptr;
    return dso;
}

void* ZkDso::getSymbol(const char* name) const {
    if (_handle == nullptr) {
        t_lastError = "Invalid module handle";
        CO_MSG_ERROR("Cannot resolve symbol '%s': %s", name != nullptr ? name : "",
                     t_lastError.c_str());
        return nullptr;
    }
    if (name == nullptr)
        return nullptr;
    t_lastError.clear();
    // A null from dlsym means either a missing symbol or one whose value is null, and only a
    // pending dlerror tells them apart. An older error must be dropped first, or a null-valued
    // symbol would be reported as missing.
    dlerror();
    void* address = dlsym(_handle, name);
    if (address != nullptr || !s_debug)
        return address;
    if (const char* error = dlerror()) {
        t_lastError = error;
        CO_MSG_ERROR("DSO Symbol Error for '%s': %s\n", name, error);
    } else {
        CO_MSG_WARN("DSO Symbol '%s' resolves to <null>", name);
    }
    return nullptr;
}

const char* ZkDso::getErrorString() {
    // The pointer is good only until this thread's next open or lookup changes the string.
    return t_lastError.empty() ? "Success" : t_lastError.c_str();
}

const char* ZkDso::getDefaultExtension() {
#if defined(__APPLE__)
    return ".dylib";
#else
    return ".so";
#endif
}

}  // namespace Vantle
