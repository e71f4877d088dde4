// The Windows tool's application manifest, read from the program as Windows
// reads it at start: long paths and UTF-8 as the ANSI code page declared.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace cellpost {
namespace {

// The manifest resource of `program` (ID 1, type 24); empty when none.
std::string manifest_of(const std::filesystem::path& program) {
    const HMODULE module = ::LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) return {};
    std::string text;
    if (const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
        const HGLOBAL loaded = ::LoadResource(module, found);
        const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
        if (bytes != nullptr) text.assign(static_cast<const char*>(bytes), ::SizeofResource(module, found));
    }
    ::FreeLibrary(module);
    return text;
}

TEST(ToolManifest, DeclaresLongPathsAndTheUtf8CodePage) {
    const std::string manifest = manifest_of(std::filesystem::absolute(CELLPOST_TOOL));
    ASSERT_FALSE(manifest.empty()) << "no manifest in the program";
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
                            "</longPathAware>"),
              std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8"
                            "</activeCodePage>"),
              std::string::npos)
        << manifest;
}

}  // namespace
}  // namespace cellpost
