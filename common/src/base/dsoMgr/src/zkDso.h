// One dynamic module opened by path, or the running program (null path) with every
// library of its global scope. Modules are never unloaded. Safe to use from several
// threads; the last module error is kept per thread.
#pragma once

#include <memory>

namespace Vantle {

class ZkDso {
public:
    // Opens the module; the object exists even when that failed (with a null handle).
    explicit ZkDso(const char* path);
    // Frees the name only: the module stays loaded.
    ~ZkDso();
    ZkDso(const ZkDso&) = delete;
    ZkDso& operator=(const ZkDso&) = delete;

    // A newly opened module, or null when it cannot be opened.
    static std::unique_ptr<ZkDso> openDso(const char* path);

    // The symbol's address, or null.
    void* getSymbol(const char* name) const;
    // The path the module was opened with; null for the running program.
    const char* getDsoName() const { return _name.get(); }

    // The calling thread's last module error, or "Success" when there is none. Opening
    // errors are kept (and posted) only when ZK_DSO_DEBUG is set.
    static const char* getErrorString();
    // ".so" (macOS: ".dylib")
    static const char* getDefaultExtension();

private:
    void* _handle = nullptr;
    std::unique_ptr<char[]> _name;
};

}  // namespace Vantle
