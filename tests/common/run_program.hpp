// Runs a program as a child process, the same way on POSIX and on Windows:
// in a given working directory, with an empty standard input, and with
// standard output and standard error captured as bytes, exactly as the
// program wrote them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/test_support.hpp"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace cellpost::testing {

struct ProgramOutcome {
    // The exit status; -1 when the program could not be started or did not
    // exit normally.
    int status = -1;
    std::string out;
    std::string err;
};

// The console is text: on Windows every line ends in CR LF, as the C
// runtime's text streams write them. Gives the text with LF line ends, and
// fails the test for a line end that is not the platform's.
inline std::string console_lines(const std::string& text, const char* stream) {
#if defined(_WIN32)
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        EXPECT_FALSE(text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            << stream << ": a line end without CR at byte " << i;
        lines += text[i];
    }
    return lines;
#else
    static_cast<void>(stream);
    return text;
#endif
}

#if defined(_WIN32)

// One argument quoted so that the C runtime's command-line parser gives it
// back unchanged: backslashes double only before a quote.
inline std::wstring quoted_argument(const std::wstring& argument) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

inline HANDLE inheritable_file(const std::filesystem::path& path, bool write) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return ::CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// `arguments` are UTF-8, as the tests write every name.
inline ProgramOutcome run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                  const std::filesystem::path& directory) {
    const std::filesystem::path out_path = directory / ".program-out";
    const std::filesystem::path err_path = directory / ".program-err";
    const std::filesystem::path executable = std::filesystem::absolute(program);
    std::wstring command = quoted_argument(executable.wstring());
    for (const std::string& argument : arguments) {
        command += L' ';
        command += quoted_argument(utf8_path(argument).wstring());
    }

    ProgramOutcome outcome;
    HANDLE in = inheritable_file(L"NUL", false);
    HANDLE out = inheritable_file(out_path, true);
    HANDLE err = inheritable_file(err_path, true);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const bool started = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
                         err != INVALID_HANDLE_VALUE &&
                         ::CreateProcessW(executable.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                          directory.c_str(), &startup, &process) != 0;
    for (HANDLE handle : {in, out, err}) {
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
    if (started) {
        ::WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        if (::GetExitCodeProcess(process.hProcess, &code) != 0) outcome.status = static_cast<int>(code);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
    outcome.out = read_file(out_path);
    outcome.err = read_file(err_path);
    std::error_code ignored;
    std::filesystem::remove(out_path, ignored);
    std::filesystem::remove(err_path, ignored);
    return outcome;
}

#else

inline ProgramOutcome run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                  const std::filesystem::path& directory) {
    const std::string out_path = (directory / ".program-out").string();
    const std::string err_path = (directory / ".program-err").string();
    const std::string executable = std::filesystem::absolute(program).string();
    const std::string working = directory.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    ProgramOutcome outcome;
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(working.c_str()) != 0) {
            ::_exit(127);
        }
        ::execv(executable.c_str(), argv.data());
        ::_exit(127);
    }
    if (child > 0) {
        int raw = 0;
        pid_t waited = -1;
        do {
            waited = ::waitpid(child, &raw, 0);
        } while (waited < 0 && errno == EINTR);
        if (waited == child && WIFEXITED(raw)) outcome.status = WEXITSTATUS(raw);
    }
    outcome.out = read_file(out_path);
    outcome.err = read_file(err_path);
    std::error_code ignored;
    std::filesystem::remove(out_path, ignored);
    std::filesystem::remove(err_path, ignored);
    return outcome;
}

#endif

}  // namespace cellpost::testing
