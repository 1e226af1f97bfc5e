/*
 * Caches typed settings from the environment and keeps a process-wide list through which they are
 * shown and changed. A RegEnvVar loads its holder and enters the list when built; a change then
 * runs from setValue through withMatches and dynSetValue to dynSet, which stores the value and
 * calls the callback. One mutex guards the list, another, shared by all holders, guards loading
 * and text values. List code may take the settings mutex while holding its own, so nothing may
 * enter the list with the settings mutex held.
 */
#include "envVar.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "CoSettingWarnings.h"
#include "StringUtil.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

// Guards every text value and the loading of every setting. Never destroyed, so that
// settings stay usable in static destructors.
std::mutex& settingsMutex() {
    // Built on first use, so a static initialiser of another file can load a setting before the
    // statics of this one are set up.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// Only these three texts switch a registered boolean off; scripts rely on it.
bool parseBool(const char* text) {
    return std::strcmp(text, "false") != 0 && std::strcmp(text, "FALSE") != 0 &&
           std::strcmp(text, "0") != 0;
}

// An integer setting as written: a decimal number with an optional sign, blanks around it,
// within an int.
bool parseInt(const char* text, int& value) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    if (end == text)
        return false;
    // strtol skips leading blanks itself; only the trailing ones are left. The cast is needed
    // because isspace is undefined for negative char values.
    while (std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    // "12 " gives 12, while "12ms" stops at the m and is refused. For 99999999999 the range test
    // refuses it where long has 64 bits, and ERANGE does where it has 32.
    if (*end != '\0' || errno == ERANGE || number < INT_MIN || number > INT_MAX)
        return false;
    value = static_cast<int>(number);
    return true;
}

// The texts of a boolean setting that read as the user means them.
bool isPlainBool(const char* text) {
    for (const char* plain : {"false", "FALSE", "0", "true", "TRUE", "1"}) {
        if (std::strcmp(text, plain) == 0)
            return true;
    }
    return false;
}

// A warning of loadNoLock, said without the settings mutex.
void sayWarning(const std::string& warning) {
    if (!warning.empty())
        CoSettingWarnings::say(warning);
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// Copies text into buffer, cut to size - 1 characters and NUL-terminated.
void copyText(char* buffer, int size, const char* text) {
    if (buffer == nullptr || size <= 0)
        return;
    // Passed as an argument of "%s", so that a percent sign within a setting is not taken as a
    // format.
    std::snprintf(buffer, static_cast<size_t>(size), "%s", text ? text : "");
}

}  // namespace

// ---- EnvVar ----

template <typename T>
void EnvVar<T>::load() {
    std::string warning;
    {
        std::lock_guard<std::mutex> lock(settingsMutex());
        loadNoLock(warning);
    }
    sayWarning(warning);
}

template <typename T>
void EnvVar<T>::loadNoLock(std::string& warning) {
    // Several readers may find the value unloaded at once and come here in turn: the first loads
    // it, the others leave. Relaxed order is enough because the mutex already orders them.
    if (_loaded.load(std::memory_order_relaxed))
        return;
    const char* text = std::getenv(_name);
    if constexpr (std::is_same_v<T, std::string>) {
        delete _value;
        // A variable that is set but empty gives an empty text, not the default. A null default
        // counts as empty too.
        _value = new std::string(text ? text : (_default ? _default : ""));
    } else if constexpr (std::is_same_v<T, int>) {
        // A text that is no whole number would give a value nobody asked for (0 for
        // "abc", a time-out that ends every call at once): the default stands instead.
        int value = _default;
        if (text != nullptr && !parseInt(text, value)) {
            value = _default;
            warning = std::string(_name) + "='" + text + "' is not a whole number: its default, " +
                      std::to_string(_default) + ", is used instead";
        }
        _value.store(value, std::memory_order_relaxed);
    } else {
        // An unset variable gives the default without a warning. "no" or an empty text reads as
        // true and is warned about.
        const bool value = text ? parseBool(text) : _default;
        if (text != nullptr && !isPlainBool(text))
            warning = std::string(_name) + "='" + text + "' is taken as " + boolText(value) +
                      ": only 'false', 'FALSE' and '0' switch it off";
        _value.store(value, std::memory_order_relaxed);
    }
    // Stored last, with release: it pairs with the acquire in getValue, so a reader that sees true
    // also sees the number stored before it.
    _loaded.store(true, std::memory_order_release);
}

template <typename T>
void EnvVar<T>::unload() {
    std::lock_guard<std::mutex> lock(settingsMutex());
    if constexpr (std::is_same_v<T, std::string>) {
        delete _value;
        // loadNoLock deletes _value before it builds a new text, so a pointer left here would be
        // freed twice.
        _value = nullptr;
    }
    _loaded.store(false, std::memory_order_release);
}

template <typename T>
void EnvVar<T>::dynSet(const T& value) {
    std::string warning;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(settingsMutex());
        // Loading comes first for two reasons: a text needs its string to exist before it is
        // assigned to, and an unloaded setting would later read the environment over the new
        // value.
        loadNoLock(warning);
        if (!_readOnly) {
            if constexpr (std::is_same_v<T, std::string>) {
                *_value = value;
            } else {
                _value.store(value, std::memory_order_relaxed);
            }
            changed = true;
        }
    }
    sayWarning(warning);
    if (!changed)
        return;
    // Outside the lock: the callback usually reads the setting again.
    if (_changeCallback != nullptr)
        _changeCallback(_userData);
}

template <typename T>
std::string EnvVar<T>::textValue() {
    if constexpr (std::is_same_v<T, std::string>) {
        std::string warning;
        std::string value;
        {
            std::lock_guard<std::mutex> lock(settingsMutex());
            loadNoLock(warning);
            value = *_value;
        }
        sayWarning(warning);
        return value;
    } else {
        // Explicit instantiation builds this member for numbers as well, so the branch must
        // compile; getValue and valueText call it for texts only.
        return std::string();
    }
}

template <typename T>
std::string EnvVar<T>::valueText() {
    if constexpr (std::is_same_v<T, std::string>) {
        return textValue();
    } else if constexpr (std::is_same_v<T, bool>) {
        return boolText(getValue());
    } else {
        return std::to_string(getValue());
    }
}

template <typename T>
std::string EnvVar<T>::defaultText() const {
    if constexpr (std::is_same_v<T, std::string>) {
        return _default ? _default : "";
    } else if constexpr (std::is_same_v<T, bool>) {
        return boolText(_default);
    } else {
        return std::to_string(_default);
    }
}

template <typename T>
void EnvVar<T>::printValue(std::ostream& os) {
    if constexpr (std::is_same_v<T, std::string>) {
        os << textValue();
    } else if constexpr (std::is_same_v<T, bool>) {
        os << (getValue() ? 1 : 0);
    } else {
        os << getValue();
    }
}

template <typename T>
void EnvVar<T>::setValue(const T& value) {
    // Loads this holder even when no registration carries its name.
    load();
    auto change = [&value](BaseRegEnvVar* ev) {
        // Registrations that share a name must share the type as well, since the change goes to
        // all of them.
        ZK_ASSERT(ev->getType() == getType());
        ev->dynSetValue(value);
    };
    // Registrations may leave from other threads meanwhile (a module unloading, the
    // program ending): the registry keeps each one until its change is done.
    EnvVarRegistryImp::getInstance()->withMatches(_name, EnvVarRegistryImp::NAME_FIELD, true,
                                                  change);
}

// ---- BaseRegEnvVar and RegEnvVar ----

BaseRegEnvVar::BaseRegEnvVar(const char* file) : _file(file ? file : "") {}

BaseRegEnvVar::~BaseRegEnvVar() = default;

void BaseRegEnvVar::dynSetValue(bool) {
    ZK_ASSERT(0);
}

void BaseRegEnvVar::dynSetValue(int) {
    ZK_ASSERT(0);
}

// RegEnvVar overrides only the form of its own T, and Traits has no float, so none of its
// instances accepts this one.
void BaseRegEnvVar::dynSetValue(float) {
    ZK_ASSERT(0);
}

void BaseRegEnvVar::dynSetValue(std::string) {
    ZK_ASSERT(0);
}

template <typename T>
RegEnvVar<T>::RegEnvVar(const char* file, EnvVar<T>& holder)
    : BaseRegEnvVar(file), _holder(&holder) {
    // Loaded before it is added, so that a warning about the text is said outside the registry
    // lock. Adding comes last because other threads may call this object from then on.
    _holder->load();
    EnvVarRegistryImp::getInstance()->add(this);
}

template <typename T>
RegEnvVar<T>::~RegEnvVar() {
    // remove waits for running changes, so none can reach the holder after unload and load it
    // again. It is called here and not in the base destructor, where a thread walking the list
    // would meet pure virtual functions.
    EnvVarRegistryImp::getInstance()->remove(this);
    _holder->unload();
}

template <typename T>
void RegEnvVar<T>::getValueStr(char* buffer, int size) const {
    // The temporary string lives until the end of the statement, long enough for the copy.
    copyText(buffer, size, _holder->valueText().c_str());
}

template <typename T>
void RegEnvVar<T>::getDefaultValueStr(char* buffer, int size) const {
    copyText(buffer, size, _holder->defaultText().c_str());
}

template <typename T>
std::ostream& RegEnvVar<T>::print(std::ostream& os) const {
    os << "file : " << getFile() << std::endl;
    os << "name : " << getName() << std::endl;
    os << "value : ";
    _holder->printValue(os);
    os << std::endl;
    return os;
}

template <typename T>
void RegEnvVar<T>::dynSetValue(T value) {
    _holder->dynSet(value);
}

// ---- Registry ----

EnvVarRegistry::~EnvVarRegistry() = default;

EnvVarRegistryImp* EnvVarRegistryImp::getInstance() {
    // Never destroyed: settings leave it from static destructors.
    static EnvVarRegistryImp* instance = new EnvVarRegistryImp;
    return instance;
}

EnvVarRegistryImp::EnvVarRegistryImp() = default;

EnvVarRegistryImp::~EnvVarRegistryImp() = default;

void EnvVarRegistryImp::add(BaseRegEnvVar* var) {
    if (var == nullptr)
        return;
    std::lock_guard<std::mutex> lock(_mutex);
    _vars.push_back(var);
}

void EnvVarRegistryImp::remove(BaseRegEnvVar* var) {
    std::unique_lock<std::mutex> lock(_mutex);
    // The wait gives up _mutex while it sleeps, so that withMatches can take it and count its use
    // down; a lock_guard could not do that.
    _usesEnded.wait(lock, [&] { return _inUse.count(var) == 0; });
    // Searched only after the wait, as _vars may have changed while the mutex was free. An entry
    // that is not listed is ignored.
    auto it = std::find(_vars.begin(), _vars.end(), var);
    if (it != _vars.end())
        _vars.erase(it);
}

int EnvVarRegistryImp::getNumElements() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<int>(_vars.size());
}

// The lock covers the look-up only. The pointer is not counted in _inUse, so the caller must make
// sure that the registration outlives its use.
BaseRegEnvVar* EnvVarRegistryImp::getEnvVar(int index) const {
    std::lock_guard<std::mutex> lock(_mutex);
    return getEnvVarNoLock(index);
}

// The NoLock functions expect _mutex to be held. They call each other and not the public forms,
// which would lock the non-recursive mutex a second time.
BaseRegEnvVar* EnvVarRegistryImp::getEnvVarNoLock(int index) const {
    ZK_ASSERT(index < static_cast<int>(_vars.size()) && index >= 0);
    return _vars[static_cast<size_t>(index)];
}

void EnvVarRegistryImp::getFieldValueAsStr(char* buffer, int field, int index) const {
    std::lock_guard<std::mutex> lock(_mutex);
    getFieldValueAsStrNoLock(buffer, field, index);
}

void EnvVarRegistryImp::getFieldValueAsStrNoLock(char* buffer, int field, int index) const {
    if (buffer == nullptr)
        return;
    buffer[0] = '\0';
    const BaseRegEnvVar* var = getEnvVarNoLock(index);
    if (var == nullptr)
        return;
    switch (field) {
        case NAME_FIELD:
            copyText(buffer, kFieldBufferSize, var->getName());
            break;
        case VALUE_FIELD:
            // Takes the settings mutex for a text while _mutex is held; this fixes the order of
            // the two locks.
            var->getValueStr(buffer, kFieldBufferSize);
            break;
        case DEFAULT_VALUE_FIELD:
            var->getDefaultValueStr(buffer, kFieldBufferSize);
            break;
        case FILE_FIELD:
            copyText(buffer, kFieldBufferSize, var->getFile().c_str());
            break;
        default:
            ZK_ASSERT(0);
    }
}

// The indexes hold only until the next removal: erasing entry 2 turns index 5 into 4.
std::vector<int> EnvVarRegistryImp::search(const char* pattern, int field,
                                           bool caseSensitive) const {
    std::lock_guard<std::mutex> lock(_mutex);
    return searchNoLock(pattern, field, caseSensitive);
}

void EnvVarRegistryImp::withMatches(const char* pattern, int field, bool caseSensitive,
                                    const std::function<void(BaseRegEnvVar*)>& use) {
    std::vector<BaseRegEnvVar*> matches;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (int index : searchNoLock(pattern, field, caseSensitive)) {
            matches.push_back(_vars[static_cast<size_t>(index)]);
            // Counted under the same lock that found the entry, so remove cannot slip in between.
            // Overlapping calls on one entry raise its count to 2 or more.
            ++_inUse[matches.back()];
        }
    }
    // Released one by one, also when a use throws.
    size_t next = 0;
    // Gives back the matches from next up to upTo. With three matches and a throw in the second
    // use, next is 1, and release(3) gives back the second and the third.
    auto release = [&](size_t upTo) {
        std::lock_guard<std::mutex> lock(_mutex);
        for (; next < upTo; ++next) {
            auto entry = _inUse.find(matches[next]);
            // remove tests whether the key is present, not its number, so a count of 0 must not
            // stay in the map.
            if (--entry->second == 0)
                _inUse.erase(entry);
        }
        // Several remove calls may be waiting for different entries, so all are woken to test
        // their own.
        _usesEnded.notify_all();
    };
    try {
        for (size_t i = 0; i < matches.size(); ++i) {
            use(matches[i]);
            release(i + 1);
        }
    } catch (...) {
        release(matches.size());
        throw;
    }
}

std::vector<int> EnvVarRegistryImp::searchNoLock(const char* pattern, int field,
                                                 bool caseSensitive) const {
    std::vector<int> found;
    const std::string wanted = pattern ? pattern : "";
    if (wanted.empty())
        return found;

    for (int index = 0; index < static_cast<int>(_vars.size()); ++index) {
        char text[kFieldBufferSize];
        // Fields are compared as shown text, cut to 127 characters: an integer 5 is found by "5",
        // a boolean by "true" or "false".
        getFieldValueAsStrNoLock(text, field, index);
        // A case-sensitive search needs the whole field: "ZK_TCP" does not find
        // "ZK_TCP_CONN_QUEUE_SIZE".
        if (caseSensitive ? wanted == text : StringUtil::find(text, wanted))
            found.push_back(index);
    }
    return found;
}

void EnvVarRegistryImp::dump(std::ostream& os) const {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const BaseRegEnvVar* var : _vars) {
        os << std::endl;
        // Runs with _mutex held, so a print must not call the registry's public functions.
        var->print(os);
    }
}

void EnvVarRegistryImp::dumpHtml(std::ostream& os) const {
    std::lock_guard<std::mutex> lock(_mutex);
    os << "<html>" << std::endl;
    os << "<body>" << std::endl;
    os << "<table border=1>" << std::endl;
    os << "<tr>" << std::endl;
    os << "<th colspan=3>"
       << "Environnement Variables"
       << "</th>" << std::endl;
    os << "</tr>" << std::endl;
    os << "<tr>" << std::endl;
    for (const char* title : {"Name", "Value", "File"})
        os << "<td align=center>"
           << "<font size=+1>" << title << "</font>"
           << "</td>";
    os << std::endl;
    os << "</tr>" << std::endl;
    for (const BaseRegEnvVar* var : _vars) {
        // Values are cut to 127 characters here, while names and files are written in full; dump
        // does not cut values.
        char value[kFieldBufferSize];
        var->getValueStr(value, kFieldBufferSize);
        os << "<tr>" << std::endl;
        os << "<td align=left>" << var->getName() << "</td>";
        os << "<td align=center>" << value << "</td>";
        os << "<td align=left>" << var->getFile() << "</td>" << std::endl;
        os << "</tr>" << std::endl;
    }
    os << "</table>" << std::endl;
    os << "</body>" << std::endl;
    os << "</html>";
}

// The member templates are defined in this source only, so a further setting type needs its lines
// here, the extern ones in the header and a Traits specialisation.
template class EnvVar<int>;
template class EnvVar<bool>;
template class EnvVar<std::string>;
template class RegEnvVar<int>;
template class RegEnvVar<bool>;
template class RegEnvVar<std::string>;

}  // namespace Vantle
