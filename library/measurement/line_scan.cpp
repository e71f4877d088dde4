// The line scan's kernels and the choice among them.
//
// line_scan_kernel.hpp is compiled here once for the baseline target and,
// with GCC or Clang on x86-64, once more in a region that enables AVX2, BMI
// and POPCNT (without AVX2 on MinGW, whose compiler does not align the stack
// for 32-byte vectors). On first use the fastest kernel that this processor
// runs is chosen; the baseline kernel remains for every other.
#include "measurement/line_scan.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define CELLPOST_HAS_FAST_KERNEL 1
#include <cpuid.h>
#include <immintrin.h>
#if defined(__MINGW32__) && !defined(__clang__)
#define CELLPOST_FAST_KERNEL_AVX2 0
#else
#define CELLPOST_FAST_KERNEL_AVX2 1
#endif
#else
#define CELLPOST_HAS_FAST_KERNEL 0
#endif

namespace cellpost {

namespace detail {

namespace {

// select_in_byte[b][r]: the position of set bit r (0-based) of byte b, for
// r below the bits of b.
constexpr std::array<std::array<std::uint8_t, 8>, 256> make_select_in_byte() {
    std::array<std::array<std::uint8_t, 8>, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned r = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if ((b >> i & 1u) != 0) table[b][r++] = static_cast<std::uint8_t>(i);
        }
    }
    return table;
}

constexpr std::array<std::array<std::uint8_t, 8>, 256> select_in_byte = make_select_in_byte();

}  // namespace

}  // namespace detail

}  // namespace cellpost

#define CELLPOST_KERNEL_NAMESPACE portable
#define CELLPOST_KERNEL_FAST 0
#define CELLPOST_KERNEL_AVX2 0
#include "measurement/line_scan_kernel.hpp"
#undef CELLPOST_KERNEL_NAMESPACE
#undef CELLPOST_KERNEL_FAST
#undef CELLPOST_KERNEL_AVX2

#if CELLPOST_HAS_FAST_KERNEL
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,popcnt"))), apply_to = function)
#elif CELLPOST_FAST_KERNEL_AVX2
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,popcnt")
#else
#pragma GCC push_options
#pragma GCC target("bmi,bmi2,popcnt")
#endif
#define CELLPOST_KERNEL_NAMESPACE fast
#define CELLPOST_KERNEL_FAST 1
#define CELLPOST_KERNEL_AVX2 CELLPOST_FAST_KERNEL_AVX2
#include "measurement/line_scan_kernel.hpp"
#undef CELLPOST_KERNEL_NAMESPACE
#undef CELLPOST_KERNEL_FAST
#undef CELLPOST_KERNEL_AVX2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

namespace cellpost {

namespace {

constexpr ScanKernel portable_kernel{"portable", detail::portable::mask_blocks, detail::portable::pick_prefix,
                                     detail::portable::pick_mask_prefix, false};

#if CELLPOST_HAS_FAST_KERNEL
constexpr ScanKernel fast_kernels[] = {
    // For processors whose PDEP is slow (microcoded before AMD's family 19h).
    {CELLPOST_FAST_KERNEL_AVX2 ? "avx2" : "popcnt", detail::fast::mask_blocks, detail::fast::pick_prefix,
     detail::fast::pick_mask_prefix, false},
    {CELLPOST_FAST_KERNEL_AVX2 ? "avx2-pdep" : "popcnt-pdep", detail::fast::mask_blocks,
     detail::fast::pick_deposit, detail::fast::pick_mask_deposit, true},
};

bool runs_fast_kernel() {
    __builtin_cpu_init();
    return
#if CELLPOST_FAST_KERNEL_AVX2
        __builtin_cpu_supports("avx2") &&
#endif
        __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

// PDEP in one step: Intel's processors that have it, and AMD's from family
// 19h on; any other maker is not assumed to.
bool deposit_is_fast() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool intel = ebx == 0x756E6547u && edx == 0x49656E69u && ecx == 0x6C65746Eu;  // "GenuineIntel"
    const bool amd = ebx == 0x68747541u && edx == 0x69746E65u && ecx == 0x444D4163u;    // "AuthenticAMD"
    if (intel) return true;
    if (!amd || __get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    unsigned family = eax >> 8 & 0xFu;
    if (family == 0xFu) family += eax >> 20 & 0xFFu;
    return family >= 0x19u;
}
#endif

struct KernelList {
    ScanKernel kernels[3];
    std::size_t count = 0;
    std::size_t best = 0;
};

KernelList available_kernels() {
    KernelList list{};
    list.kernels[list.count++] = portable_kernel;
#if CELLPOST_HAS_FAST_KERNEL
    if (runs_fast_kernel()) {
        for (const ScanKernel& kernel : fast_kernels) list.kernels[list.count++] = kernel;
        list.best = deposit_is_fast() ? 2 : 1;
    }
#endif
    return list;
}

const KernelList& kernel_list() {
    static const KernelList list = available_kernels();
    return list;
}

}  // namespace

const ScanKernel* scan_kernels(std::size_t& count) {
    count = kernel_list().count;
    return kernel_list().kernels;
}

const ScanKernel& scan_kernel() {
    static const ScanKernel& chosen = kernel_list().kernels[kernel_list().best];
    return chosen;
}

}  // namespace cellpost
