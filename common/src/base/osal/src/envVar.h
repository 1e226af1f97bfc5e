// Typed settings read from environment variables, and the process-wide registry that
// lists, searches, prints and changes them at run time.
//
// A setting is two static objects in the source file that owns it:
//
//   static EnvVar<int> s_queueSize("ZK_TCP_CONN_QUEUE_SIZE", 5);
//   static RegEnvVar<int> s_queueSizeReg(__FILE__, s_queueSize);
//
// and is read with s_queueSize.getValue(). The value is read from the environment once
// and cached; only run-time changes through the registry alter it afterwards.
//
// Threads: any thread may read a setting at any time, also while another thread changes
// it (a text is returned as a copy). Registration happens in static initialisers and at
// exit (or as modules come and go), also while another thread changes a setting;
// run-time changes are meant for one thread at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace Vantle {

template <typename T>
class RegEnvVar;

namespace envVarDetail {

// How a setting of type T keeps its value. Numbers live in atomics so that readers never
// lock; a text lives on the heap behind the settings mutex, so that a reader never sees
// a text that a change is freeing.
template <typename T>
struct Traits;

template <>
struct Traits<int> {
    using Default = int;
    using Storage = std::atomic<int>;
    static constexpr int kTypeCode = 3;
    static constexpr int initial(int value) { return value; }
};

template <>
struct Traits<bool> {
    using Default = bool;
    using Storage = std::atomic<bool>;
    static constexpr int kTypeCode = 2;
    static constexpr bool initial(bool value) { return value; }
};

template <>
struct Traits<std::string> {
    using Default = const char*;
    using Storage = std::string*;
    static constexpr int kTypeCode = 1;
    static constexpr std::string* initial(const char*) { return nullptr; }
};

}  // namespace envVarDetail

// The value holder of one environment variable. Constant-initialised and trivially
// destructible: another file's static initialiser or destructor may use it at any time.
// Safe to read from several threads.
template <typename T>
class EnvVar {
    using Traits = envVarDetail::Traits<T>;

public:
    using Default = typename Traits::Default;
    using ChangeCallback = void (*)(void*);

    constexpr EnvVar(const char* name, Default value, bool readOnly = false,
                     ChangeCallback changeCallback = nullptr, void* userData = nullptr)
        : _name(name),
          _loaded(false),
          _changeCallback(changeCallback),
          _userData(userData),
          _default(value),
          _value(Traits::initial(value)),
          _readOnly(readOnly) {}

    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

    // Reads the environment on the first call; later calls return the cached value.
    T getValue() {
        if constexpr (std::is_same_v<T, std::string>) {
            return textValue();
        } else {
            if (!_loaded.load(std::memory_order_acquire))
                load();
            return _value.load(std::memory_order_relaxed);
        }
    }

    // Changes every registered variable of this name, in registry order. A variable that
    // is not registered is not changed.
    void setValue(const T& value);

    const char* getName() const { return _name; }
    bool isReadOnly() const { return _readOnly; }
    static constexpr int getType() { return Traits::kTypeCode; }

private:
    friend class RegEnvVar<T>;

    void load();
    // With the settings mutex held; what the value's text makes the library say is left
    // in `warning` (empty: nothing), to be said once the mutex is released, as the
    // handler it reaches may read a setting too.
    void loadNoLock(std::string& warning);
    // Forgets the value (and frees a text); the next read loads it again.
    void unload();
    // Replaces the value unless read-only, then calls the change callback.
    void dynSet(const T& value);
    std::string textValue();
    // The current and the default value as a registry shows them.
    std::string valueText();
    std::string defaultText() const;
    // The current value as print writes it (a bool as 1 or 0).
    void printValue(std::ostream& os);

    const char* _name;
    std::atomic<bool> _loaded;
    ChangeCallback _changeCallback;
    void* _userData;
    Default _default;
    typename Traits::Storage _value;
    bool _readOnly;
};

// The registered view of one setting: what the registry lists, prints and changes.
// Built before main (or at the first use of a function-local static), destroyed at exit.
class BaseRegEnvVar {
public:
    explicit BaseRegEnvVar(const char* file);
    virtual ~BaseRegEnvVar();
    BaseRegEnvVar(const BaseRegEnvVar&) = delete;
    BaseRegEnvVar& operator=(const BaseRegEnvVar&) = delete;

    virtual const char* getName() const = 0;
    // 1 text, 2 boolean, 3 integer.
    virtual int getType() const = 0;
    // The current or default value as text ("%d", "true"/"false", the text itself), cut
    // to size - 1 characters and NUL-terminated.
    virtual void getValueStr(char* buffer, int size) const = 0;
    virtual void getDefaultValueStr(char* buffer, int size) const = 0;
    virtual bool isReadOnly() const = 0;
    // "file : ", "name : " and "value : " lines.
    virtual std::ostream& print(std::ostream& os) const = 0;

    // Run-time changes; each registered type accepts only its own, the others fail an
    // assertion.
    virtual void dynSetValue(bool value);
    virtual void dynSetValue(int value);
    virtual void dynSetValue(float value);
    virtual void dynSetValue(std::string value);
    // A literal would otherwise pick the bool form.
    void dynSetValue(const char* value) { dynSetValue(std::string(value ? value : "")); }

    const std::string& getFile() const { return _file; }

private:
    std::string _file;
};

template <typename T>
class RegEnvVar final : public BaseRegEnvVar {
public:
    // Loads the holder and enters the registry.
    RegEnvVar(const char* file, EnvVar<T>& holder);
    // Leaves the registry and forgets the holder's value.
    ~RegEnvVar() override;

    const char* getName() const override { return _holder->getName(); }
    int getType() const override { return EnvVar<T>::getType(); }
    void getValueStr(char* buffer, int size) const override;
    void getDefaultValueStr(char* buffer, int size) const override;
    bool isReadOnly() const override { return _holder->isReadOnly(); }
    std::ostream& print(std::ostream& os) const override;

    using BaseRegEnvVar::dynSetValue;
    // Replaces the value and calls the holder's change callback, also when the value
    // stays the same; a read-only variable ignores the change.
    void dynSetValue(T value) override;

private:
    EnvVar<T>* _holder;
};

// The interface of the process-wide registry of settings.
class EnvVarRegistry {
public:
    virtual ~EnvVarRegistry();
    virtual BaseRegEnvVar* getEnvVar(int index) const = 0;
    virtual std::vector<int> search(const char* pattern, int field, bool caseSensitive) const = 0;
    virtual int getNumElements() const = 0;
    virtual void remove(BaseRegEnvVar* var) = 0;
    virtual void dump(std::ostream& os) const = 0;
    virtual void dumpHtml(std::ostream& os) const = 0;
};

// The registry: the registered variables in order of registration, not owned. The same
// name may be registered more than once. Safe to call from several threads.
class EnvVarRegistryImp : public EnvVarRegistry {
public:
    // Fields of getFieldValueAsStr and search.
    enum Field { NAME_FIELD = 0, VALUE_FIELD = 1, DEFAULT_VALUE_FIELD = 2, FILE_FIELD = 3 };
    // The size of the buffer getFieldValueAsStr fills.
    static constexpr int kFieldBufferSize = 128;

    // The one registry, created on first use and never destroyed.
    static EnvVarRegistryImp* getInstance();

    EnvVarRegistryImp();
    ~EnvVarRegistryImp() override;

    void add(BaseRegEnvVar* var);
    // Removes the first entry equal to var, once no withMatches call uses it any more.
    void remove(BaseRegEnvVar* var) override;
    int getNumElements() const override;
    BaseRegEnvVar* getEnvVar(int index) const override;
    // One field of the entry at index as text, into a buffer of kFieldBufferSize bytes.
    void getFieldValueAsStr(char* buffer, int field, int index) const;
    // Indexes of the entries whose field equals the pattern (case-sensitive) or contains
    // it in any case (case-insensitive). An empty pattern matches nothing.
    std::vector<int> search(const char* pattern, int field, bool caseSensitive) const override;
    // Calls `use` for every entry that search would find, in registry order, outside the
    // registry lock; an entry cannot leave the registry (nor be destroyed) before its
    // call has returned. `use` must not remove its own entry.
    void withMatches(const char* pattern, int field, bool caseSensitive,
                     const std::function<void(BaseRegEnvVar*)>& use);
    // For every entry a newline and its print.
    void dump(std::ostream& os) const override;
    // An HTML table of name, value and file of every entry.
    void dumpHtml(std::ostream& os) const override;

private:
    BaseRegEnvVar* getEnvVarNoLock(int index) const;
    void getFieldValueAsStrNoLock(char* buffer, int field, int index) const;
    std::vector<int> searchNoLock(const char* pattern, int field, bool caseSensitive) const;

    mutable std::mutex _mutex;
    std::vector<BaseRegEnvVar*> _vars;
    // Entries that withMatches is using, with the number of uses; remove waits for them.
    std::map<const BaseRegEnvVar*, int> _inUse;
    std::condition_variable _usesEnded;
};

extern template class EnvVar<int>;
extern template class EnvVar<bool>;
extern template class EnvVar<std::string>;
extern template class RegEnvVar<int>;
extern template class RegEnvVar<bool>;
extern template class RegEnvVar<std::string>;

}  // namespace Vantle
