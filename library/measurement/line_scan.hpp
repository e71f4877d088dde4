// One pass over text that finds line ends and commas together.
//
// The text is read 64 bytes at a time; each 64 bytes give two bit masks, one
// of the LF bytes and one of the commas (bit i for byte i). The LF mask
// gives the lines; each line's commas are handed on as masks aligned to the
// line's first byte (LineCommas), so that an operation counts the fields with
// a popcount and picks the few field boundaries it needs, instead of storing
// the offset of every comma. The masks are made with SSE2 where it exists
// and from 8-byte words elsewhere (any byte order); the scan of whole blocks
// and the pick go through a ScanKernel, chosen once for the processor (see
// line_scan.cpp), which uses AVX2, POPCNT and PDEP where they are there and
// fast.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace cellpost {

struct ByteMasks {
    std::uint64_t lf = 0;
    std::uint64_t comma = 0;
};

namespace detail {

// Set bits of a word. Without a popcount instruction in the target the
// library call costs more than these few operations inline.
inline std::uint32_t bit_count(std::uint64_t x) {
#if defined(__POPCNT__)
    return static_cast<std::uint32_t>(std::popcount(x));
#else
    x = x - ((x >> 1) & 0x5555555555555555u);
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<std::uint32_t>((x * 0x0101010101010101u) >> 56);
#endif
}

#if defined(__SSE2__) || defined(_M_X64)
inline ByteMasks byte_masks16(const char* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return {static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')))),
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(','))))};
}
#else
// Bit k set when byte k of the word (in memory order) equals `c`: an exact
// zero-byte test of word ^ c, then one bit per byte.
inline std::uint64_t byte_bits8(std::uint64_t word, std::uint64_t repeated) {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Fu;
    const std::uint64_t x = word ^ repeated;
    const std::uint64_t found = ~(((x & low7) + low7) | x | low7) >> 7;
    return (found * 0x0102040810204080u) >> 56;
}

inline std::uint64_t memory_order_word(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
        std::uint64_t swapped = 0;
        for (int i = 0; i < 8; ++i) {
            swapped = swapped << 8 | (word & 0xFF);
            word >>= 8;
        }
        word = swapped;
    }
    return word;
}

inline ByteMasks byte_masks16(const char* p) {
    const std::uint64_t a = memory_order_word(p);
    const std::uint64_t b = memory_order_word(p + 8);
    constexpr std::uint64_t lfs = 0x0A0A0A0A0A0A0A0Au;
    constexpr std::uint64_t commas = 0x2C2C2C2C2C2C2C2Cu;
    return {byte_bits8(a, lfs) | byte_bits8(b, lfs) << 8, byte_bits8(a, commas) | byte_bits8(b, commas) << 8};
}
#endif

}  // namespace detail

// The LF and comma masks of the 64 bytes at `p`, all of which must be
// readable.
inline ByteMasks byte_masks64(const char* p) {
    const ByteMasks a = detail::byte_masks16(p);
    const ByteMasks b = detail::byte_masks16(p + 16);
    const ByteMasks c = detail::byte_masks16(p + 32);
    const ByteMasks d = detail::byte_masks16(p + 48);
    return {a.lf | b.lf << 16 | c.lf << 32 | d.lf << 48, a.comma | b.comma << 16 | c.comma << 32 | d.comma << 48};
}

// The masks of the first `n` (< 64) bytes at `p`, reading no byte beyond
// them.
inline ByteMasks byte_masks_partial(const char* p, std::size_t n) {
    alignas(16) char block[64] = {};
    std::memcpy(block, p, n);
    return byte_masks64(block);
}

// The work of the scan that depends on the processor: the masks of whole
// blocks, and the pick (see LineCommas::pick). Every kernel gives the same
// results; scan_kernels() lists those this processor can run.
struct ScanKernel {
    const char* name;
    // The masks of `blocks` 64-byte blocks at `p` into out[0..blocks).
    void (*mask_blocks)(const char* p, std::size_t blocks, ByteMasks* out);
    // LineCommas::pick over `words` comma words.
    bool (*pick)(const std::uint64_t* word, std::uint32_t words, const std::uint8_t* ks, std::size_t n,
                 std::uint32_t* offsets);
    // LineCommas::pick_mask over `words` comma words.
    bool (*pick_mask)(const std::uint64_t* word, std::uint32_t words, std::uint64_t wanted, std::uint32_t commas,
                      std::uint32_t* offsets);
};

namespace detail {
using MaskBlocks = void (*)(const char* p, std::size_t blocks, ByteMasks* out);
// The kernel in use: the portable one until the library's start-up has
// chosen the best for the processor.
extern ScanKernel scan_kernel_in_use;
}  // namespace detail

// The kernels this processor can run, the portable one first, and the
// number of them.
const ScanKernel* scan_kernels(std::size_t& count);
// The kernel in use, and a way to run another (for tests and benchmarks;
// not while a scan is running).
inline const ScanKernel& scan_kernel() { return detail::scan_kernel_in_use; }
inline void use_scan_kernel(const ScanKernel& kernel) { detail::scan_kernel_in_use = kernel; }

// The commas of one line: bit i of word[j] is set when byte 64j + i of the
// line is a comma. Lines of up to max_length bytes are held whole; of a
// longer line only the count is known (held() is false), and an operation
// takes its fields with split_fields() instead.
struct LineCommas {
    static constexpr std::size_t max_words = 8;
    static constexpr std::size_t max_length = max_words * 64;

    std::uint64_t word[max_words];
    std::uint32_t words = 0;        // words in use; 0 for a line not held
    std::uint32_t long_commas = 0;  // the commas of a line not held

    bool held() const { return words != 0; }

    // 1 plus the commas, as count_fields() counts them.
    std::uint32_t fields() const {
        if (!held()) return long_commas + 1;
        std::uint32_t commas = 0;
        for (std::uint32_t j = 0; j < words; ++j) commas += detail::bit_count(word[j]);
        return commas + 1;
    }

    // Offsets of the commas numbered ks[0] < ks[1] < ... < ks[n-1] (the first
    // comma is number 1), when the line has exactly ks[n-1] commas; false
    // when it has fewer or more. Requires held() and n > 0. Each word is
    // counted once and each comma asked for selected within its word, so
    // the commas between them cost nothing.
    bool pick(const std::uint8_t* ks, std::size_t n, std::uint32_t* offsets) const {
        if (ks[n - 1] < 64) return pick_mask(comma_mask(ks, n), ks[n - 1], offsets);
        return detail::scan_kernel_in_use.pick(word, words, ks, n, offsets);
    }

    // The same pick with the commas asked for as a mask (see comma_mask),
    // the line having to have exactly `commas` < 64 of them, the highest
    // asked for.
    bool pick_mask(std::uint64_t wanted, std::uint32_t commas, std::uint32_t* offsets) const {
        return detail::scan_kernel_in_use.pick_mask(word, words, wanted, commas, offsets);
    }

    // Bit k-1 set for each comma number k of ks[0..n), all below 64.
    static constexpr std::uint64_t comma_mask(const std::uint8_t* ks, std::size_t n) {
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < n; ++i) mask |= std::uint64_t{1} << (ks[i] - 1u);
        return mask;
    }
};

// The commas of `line` on their own, for a line not taken from scan_lines().
inline void line_commas(std::string_view line, LineCommas& out) {
    const char* const p = line.data();
    const std::size_t size = line.size();
    if (size > LineCommas::max_length) {
        std::uint32_t commas = 0;
        std::size_t i = 0;
        for (; size - i >= 64; i += 64) commas += detail::bit_count(byte_masks64(p + i).comma);
        if (i < size) commas += detail::bit_count(byte_masks_partial(p + i, size - i).comma);
        out.words = 0;
        out.long_commas = commas;
        return;
    }
    std::uint32_t j = 0;
    std::size_t i = 0;
    for (; size - i >= 64; i += 64, ++j) out.word[j] = byte_masks64(p + i).comma;
    if (i < size || j == 0) {
        out.word[j] = i < size ? byte_masks_partial(p + i, size - i).comma : 0;
        ++j;
    }
    out.words = j;
    out.long_commas = 0;
}

// Where scan_lines() ended: `rest` is the first byte after the last line
// handed on (the start of the unfinished tail, or of the line at which the
// per-line work stopped); `stopped` tells whether it stopped.
struct ScanEnd {
    const char* rest;
    bool stopped;
};

// Hands every complete line of [begin, end) (the bytes through each LF) in
// order to `per_line(std::string_view line, const LineCommas& commas)`,
// which returns false to stop at that line; `begin` must be the start of a
// line. Every byte is read once, 64 at a time; nothing beyond `end` is read.
template <class PerLine>
ScanEnd scan_lines(const char* begin, const char* end, PerLine&& per_line) {
    // The masks of the blocks are made a batch at a time into a ring that
    // holds two batches: a held line spans at most 9 blocks, so the ring
    // always reaches back to the start of the current line.
    constexpr std::size_t batch = 64;
    constexpr std::size_t ring_size = 2 * batch;
    ByteMasks ring[ring_size] = {};
    const detail::MaskBlocks mask_blocks = detail::scan_kernel_in_use.mask_blocks;
    const std::size_t size = static_cast<std::size_t>(end - begin);
    const std::size_t whole_blocks = size / 64;
    std::size_t line_start = 0;
    LineCommas commas;
    for (std::size_t block = 0; block * 64 < size;) {
        // Batches start at multiples of `batch`, so each fills one half of
        // the ring; the last, partial block comes on its own.
        std::size_t count = whole_blocks - block < batch - block % batch ? whole_blocks - block : batch - block % batch;
        if (count > 0) {
            mask_blocks(begin + block * 64, count, ring + block % ring_size);
        } else {
            ring[block % ring_size] = byte_masks_partial(begin + block * 64, size - block * 64);
            count = 1;
        }
        for (const std::size_t last = block + count; block < last; ++block) {
            const std::size_t base = block * 64;
            std::uint64_t lfs = ring[block % ring_size].lf;
            while (lfs != 0) {
                const std::size_t lf = base + static_cast<unsigned>(std::countr_zero(lfs));
                lfs &= lfs - 1;
                const std::size_t length = lf - line_start + 1;
                const std::string_view line(begin + line_start, length);
                if (length <= LineCommas::max_length) {
                    const std::size_t first = line_start / 64;
                    const unsigned shift = static_cast<unsigned>(line_start % 64);
                    const auto words = static_cast<std::uint32_t>((length + 63) / 64);
                    // Word j: block first + j's mask from the line's byte on,
                    // and the next block's above it (shifted in two steps,
                    // so that a shift of 0 takes nothing). The first three
                    // words, enough for most lines, are made whether the
                    // line has them or not (without a branch); bits beyond
                    // the LF are cut off below.
                    std::uint64_t low = ring[first % ring_size].comma;
                    const std::uint32_t made = words > 3 ? words : 3;
                    for (std::uint32_t j = 0; j < made; ++j) {
                        const std::uint64_t high = ring[(first + j + 1) % ring_size].comma;
                        commas.word[j] = low >> shift | high << 1 << (63 - shift);
                        low = high;
                    }
                    if (length % 64 != 0) commas.word[words - 1] &= (std::uint64_t{1} << (length % 64)) - 1;
                    commas.words = words;
                } else {
                    // Beyond every line the data model knows: counted on its own.
                    line_commas(line, commas);
                }
                if (!per_line(line, static_cast<const LineCommas&>(commas))) return {begin + line_start, true};
                line_start = lf + 1;
            }
        }
    }
    return {begin + line_start, false};
}

}  // namespace cellpost
