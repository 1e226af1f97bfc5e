// One object of type T for each thread that asks for it, made at its first use in that
// thread. It lasts as long as the thread: it is destroyed when a thread other than the
// process's main thread ends (after that thread's C++ thread_local objects, so that their
// destructors may still use it), and never when the process exits, so that static
// destructors, the exit hooks and threads still running may use it until the process is
// gone. A C++ thread_local of the main thread is destroyed before the process's static
// objects, whose destructors may still call into the library.
//
// Tag tells apart objects of the same type kept for different purposes.
//
// Threads: each thread reaches only its own object.
#pragma once

#include <pthread.h>

#include <new>
#include <type_traits>

namespace Vantle {

template <class T, class Tag = void>
class CoPerThread {
public:
    // This thread's object. T's default constructor must not throw, and its destructor
    // must not use CoPerThread<T, Tag> again.
    static T& get() noexcept {
        static_assert(std::is_nothrow_default_constructible_v<T>, "made where no failure can go");
        if (t_object == nullptr) {
            t_object = new (&t_storage) T();
            // Without a key (the system has none left) the object is never destroyed.
            if (const pthread_key_t* key = endKey())
                pthread_setspecific(*key, t_object);
        }
        return *t_object;
    }

    CoPerThread() = delete;

private:
    // Called by the system as a thread ends, never for the main thread at exit.
    static void end(void* object) {
        t_object = nullptr;
        static_cast<T*>(object)->~T();
    }
    static const pthread_key_t* endKey() noexcept {
        struct Key {
            pthread_key_t key{};
            bool made = false;
        };
        // Trivially destructible: it outlives every user too.
        static const Key key = [] {
            Key made;
            made.made = pthread_key_create(&made.key, &end) == 0;
            return made;
        }();
        return key.made ? &key.key : nullptr;
    }

    // Storage without a destructor: what is in it is ended by end() alone.
    alignas(T) static inline thread_local unsigned char t_storage[sizeof(T)];
    static inline thread_local T* t_object = nullptr;
};

}  // namespace Vantle
