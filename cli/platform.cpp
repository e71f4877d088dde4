#include "platform.hpp"

#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace cellpost::cli {

bool is_terminal(std::FILE* stream) {
#if defined(_WIN32)
    return ::_isatty(::_fileno(stream)) != 0;
#else
    return ::isatty(::fileno(stream)) == 1;
#endif
}

std::string canonical_directory(const std::string& file) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path given(file);
    fs::path directory = given.has_parent_path() ? given.parent_path() : fs::path(".");
    const fs::path canonical = fs::weakly_canonical(directory, error);
    if (!error) directory = canonical;
    return directory.string();
}

}  // namespace cellpost::cli
