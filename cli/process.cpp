#include "process.hpp"

#include <csignal>
#include <memory>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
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
// What the signal handler reads: set once, before the handlers exist.
PendingFiles* volatile registry_for_signals = nullptr;

extern "C" void on_signal(int signal_number) {
    if (PendingFiles* files = registry_for_signals) files->unlink_all();
#if defined(_WIN32)
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
#else
    // The handler was installed to reset itself; unblocking the signal lets
    // the raise end the process at once, of that signal.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
#endif
}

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
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

}  // namespace cellpost::cli
