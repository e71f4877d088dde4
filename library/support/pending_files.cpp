#include "support/pending_files.hpp"

#include <cstring>

#include <csignal>

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace cellpost {

PendingFiles::PendingFiles(std::size_t slots)
    : slots_(slots), states_(new std::atomic<int>[slots]), paths_(new char[slots * path_capacity]) {
    for (std::size_t i = 0; i < slots_; ++i) states_[i].store(free_slot, std::memory_order_relaxed);
}

int PendingFiles::add(std::string_view path) noexcept {
    if (path.empty() || path.size() >= path_capacity) return -1;
    for (std::size_t i = 0; i < slots_; ++i) {
        int expected = free_slot;
        if (!states_[i].compare_exchange_strong(expected, filling, std::memory_order_acquire)) continue;
        char* const slot = paths_.get() + i * path_capacity;
        std::memcpy(slot, path.data(), path.size());
        slot[path.size()] = '\0';
        states_[i].store(registered, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

void PendingFiles::remove(int slot) noexcept {
    if (slot < 0 || static_cast<std::size_t>(slot) >= slots_) return;
    states_[static_cast<std::size_t>(slot)].store(free_slot, std::memory_order_release);
}

namespace {

// Removes `path`: a file, or a directory when it is an empty one.
void remove_path(const char* path, bool directory) noexcept {
#if defined(_WIN32)
    if (directory) {
        ::_rmdir(path);
    } else {
        ::_unlink(path);
    }
#else
    if (directory) {
        ::rmdir(path);
    } else {
        ::unlink(path);
    }
#endif
}

}  // namespace

void PendingFiles::unlink_all() noexcept {
    // The files first, then the directories, of which only an empty one
    // goes: twice, so that one made inside another (in whichever slot)
    // goes before it.
    for (const bool directories : {false, true, true}) {
        for (std::size_t i = 0; i < slots_; ++i) {
            if (states_[i].load(std::memory_order_acquire) != registered) continue;
            remove_path(paths_.get() + i * path_capacity, directories);
        }
    }
}

void PendingFiles::unlink_all_between_steps() noexcept {
    // Never unlocked: the process ends after the removal. A lock that
    // cannot be taken leaves the steps under way to chance.
    try {
        steps_.lock();
    } catch (...) {
    }
    unlink_all();
}

void raise_with_default_action(int signal_number) noexcept {
    std::signal(signal_number, SIG_DFL);
#if !defined(_WIN32)
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
#endif
    std::raise(signal_number);
}

}  // namespace cellpost
