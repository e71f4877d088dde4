#include "process.hpp"

#include <csignal>
#include <cstdlib>
#include <memory>

#include "batch.hpp"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#endif

namespace cellpost::cli {

namespace {

// Files an operation may hold in progress at once: a report, a repair's
// temporary and old files, or the segment files of the export window, which
// an extraction on threads writes side by side (27, and one to spare).
constexpr std::size_t pending_per_job = 28;
// And those of the whole command: the log and the findings file.
constexpr std::size_t pending_per_command = 2;

std::unique_ptr<PendingFiles> registry;
// What the signal handling reads: set once, before it starts.
PendingFiles* volatile registry_for_signals = nullptr;

void remove_pending() {
    if (PendingFiles* files = registry_for_signals) files->unlink_all_between_steps();
}

#if defined(_WIN32)
// The C runtime calls it on a thread of its own for Ctrl+C and Ctrl+Break,
// so it may wait for a step under way.
extern "C" void on_signal(int signal_number) {
    remove_pending();
    raise_with_default_action(signal_number);
}
#else
// The signals that end the tool after its cleanup.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Ends the process of `signal_number` from the calling thread.
[[noreturn]] void die_of(int signal_number) {
    raise_with_default_action(signal_number);
    _exit(128 + signal_number);
}
#endif

}  // namespace

void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
#if defined(_WIN32)
        if (::_get_osfhandle(fd) != -1 && ::_get_osfhandle(fd) != -2) continue;
        const int null = ::_open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (null >= 0 && null != fd) {
            ::_dup2(null, fd);
            ::_close(null);
        }
#else
        if (::fcntl(fd, F_GETFD) != -1) continue;
        // The lowest free descriptor is taken: `fd` itself, since those
        // below it are open by now.
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
#endif
    }
}

PendingFiles& pending_files() {
    if (registry == nullptr) registry = std::make_unique<PendingFiles>(pending_per_job + pending_per_command);
    return *registry;
}

void remove_pending_files_on_signals(std::size_t jobs) {
    registry = std::make_unique<PendingFiles>(pending_per_job * (jobs > 0 ? jobs : 1) + pending_per_command);
    registry_for_signals = registry.get();
#if defined(_WIN32)
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGBREAK, on_signal);
#else
    // A handler could run on a thread halfway through creating a file and
    // registering it, and could not wait for it there. The signals are
    // blocked instead, in this thread and so in every thread it starts, and
    // one thread waits for them; it may wait for a step under way.
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : ending_signals) {
        struct sigaction was {};
        if (sigaction(signal_number, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        sigaddset(&set, signal_number);
    }
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    try {
        std::thread([set] {
            int signal_number = 0;
            while (sigwait(&set, &signal_number) != 0) {
            }
            remove_pending();
            die_of(signal_number);
        }).detach();
    } catch (...) {
        // Without the thread the signals end the tool at once, as before
        // any handling.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
#endif
}

void end_on_broken_pipe() {
    remove_pending();
#if defined(_WIN32)
    std::_Exit(exit_failed);
#else
    die_of(SIGPIPE);
#endif
}

}  // namespace cellpost::cli
