// One pass over text that finds line ends and commas together.
//
// The text is read 64 bytes at a time; each 64 bytes give two bit masks, one
// of the LF bytes and one of the commas (bit i for byte i). The LF mask
// gives the lines; each line's commas are handed on as the masks of the
// blocks it lies in and the bit where it starts (LineCommas), so that an
// operation counts the fields with a popcount and picks the few field
// boundaries it needs, instead of storing the offset of every comma. The masks are made with SSE2 where it exists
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

struct LineCommas;

// The work of the scan that depends on the processor: the masks of whole
// blocks, and the pick (see LineCommas::pick). Every kernel gives the same
// results; scan_kernels() lists those this processor can run.
struct ScanKernel {
    const char* name;
    // The masks of `blocks` 64-byte blocks at `p` into out[0..blocks).
    void (*mask_blocks)(const char* p, std::size_t blocks, ByteMasks* out);
    // LineCommas::pick.
    bool (*pick)(const LineCommas& commas, const std::uint8_t* ks, std::size_t n, std::uint32_t* offsets);
    // LineCommas::pick_mask.
    bool (*pick_mask)(const LineCommas& commas, std::uint64_t wanted, std::uint32_t count, std::uint32_t* offsets);
    // Whether pick_mask selects with PDEP: a loop of its own that picks
    // inline the same way may then run instead of calling it.
    bool deposit = false;
};

// The kernels this processor can run, the portable one first, and the
// number of them.
const ScanKernel* scan_kernels(std::size_t& count);
// The fastest kernel this processor runs, chosen once, on first use, and
// never changed. A pass runs this one unless its caller names another (a
// test or a benchmark, see Context::scan_kernel); the pass keeps the one it
// started with to its end.
const ScanKernel& scan_kernel();

// The commas of one line, as the masks of the 64-byte blocks its bytes lie
// in: the line starts at bit `shift` of block[0] and runs for `length`
// bytes, so that its byte i is bit shift + i of the blocks taken as one
// long mask. The scan hands on its own masks this way, so that a line
// costs nothing until an operation counts or picks its commas; the bits
// of the blocks outside the line are cut off there. Lines of up to
// max_length bytes are held; of a longer line only the count is known
// (held() is false), and an operation takes its fields with
// split_fields() instead. block[] must be readable up to index 2 even for
// a line in fewer blocks (the pick of a short line reads three without a
// branch; the bits beyond the line are cut off).
struct LineCommas {
    static constexpr std::size_t max_words = 8;
    static constexpr std::size_t max_length = max_words * 64;
    // A held line lies in at most this many blocks.
    static constexpr std::size_t max_blocks = max_words + 1;

    const ByteMasks* block = nullptr;
    std::uint32_t shift = 0;        // the line's first byte in block[0], 0..63
    std::uint32_t length = 0;       // bytes of the line; not_held for a longer line
    std::uint32_t long_commas = 0;  // the commas of a line not held
    static constexpr std::uint32_t not_held = max_length + 1;
    // The kernel that picks the commas: that of the scan that made the masks.
    const ScanKernel* kernel = nullptr;
    // The blocks of a line taken on its own (line_commas), at shift 0.
    ByteMasks own[max_blocks] = {};

    LineCommas() = default;
    // block may point into the object itself.
    LineCommas(const LineCommas&) = delete;
    LineCommas& operator=(const LineCommas&) = delete;

    bool held() const { return length <= max_length; }
    // The blocks a held line lies in.
    std::uint32_t blocks() const { return (shift + length + 63) / 64; }

    // The commas of block j that belong to the line.
    std::uint64_t line_bits(std::uint32_t j) const {
        std::uint64_t bits = block[j].comma;
        if (j == 0) bits &= ~std::uint64_t{0} << shift;
        // The line's end, counted from bit 0 of block j.
        const std::int64_t end = std::int64_t{shift} + length - std::int64_t{64} * j;
        if (end < 64) bits &= end <= 0 ? 0 : (std::uint64_t{1} << end) - 1;
        return bits;
    }

    // 1 plus the commas, as count_fields() counts them.
    std::uint32_t fields() const {
        if (!held()) return long_commas + 1;
        std::uint32_t commas = 0;
        for (std::uint32_t j = 0; j < blocks(); ++j) commas += detail::bit_count(line_bits(j));
        return commas + 1;
    }

    // Offsets of the commas numbered ks[0] < ks[1] < ... < ks[n-1] (the first
    // comma is number 1), when the line has exactly ks[n-1] commas; false
    // when it has fewer or more. Requires held() and n > 0. Each block is
    // counted once and each comma asked for selected within its block, so
    // the commas between them cost nothing.
    bool pick(const std::uint8_t* ks, std::size_t n, std::uint32_t* offsets) const {
        if (ks[n - 1] < 64) return pick_mask(comma_mask(ks, n), ks[n - 1], offsets);
        return kernel->pick(*this, ks, n, offsets);
    }

    // The same pick with the commas asked for as a mask (see comma_mask),
    // the line having to have exactly `commas` < 64 of them, the highest
    // asked for.
    bool pick_mask(std::uint64_t wanted, std::uint32_t commas, std::uint32_t* offsets) const {
        return kernel->pick_mask(*this, wanted, commas, offsets);
    }

    // Bit k-1 set for each comma number k of ks[0..n), all below 64.
    static constexpr std::uint64_t comma_mask(const std::uint8_t* ks, std::size_t n) {
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < n; ++i) mask |= std::uint64_t{1} << (ks[i] - 1u);
        return mask;
    }
};

// The commas of `line` on their own, for a line not taken from scan_lines()
// (or one too long for the scan to hold), to be picked by `kernel`.
inline void line_commas(std::string_view line, LineCommas& out, const ScanKernel& kernel = scan_kernel()) {
    const char* const p = line.data();
    const std::size_t size = line.size();
    out.shift = 0;
    out.kernel = &kernel;
    if (size > LineCommas::max_length) {
        std::uint32_t commas = 0;
        std::size_t i = 0;
        for (; size - i >= 64; i += 64) commas += detail::bit_count(byte_masks64(p + i).comma);
        if (i < size) commas += detail::bit_count(byte_masks_partial(p + i, size - i).comma);
        out.block = out.own;
        out.length = LineCommas::not_held;
        out.long_commas = commas;
        return;
    }
    std::uint32_t j = 0;
    std::size_t i = 0;
    for (; size - i >= 64; i += 64, ++j) out.own[j] = byte_masks64(p + i);
    if (i < size) out.own[j++] = byte_masks_partial(p + i, size - i);
    for (std::uint32_t k = j; k < LineCommas::max_blocks; ++k) out.own[k] = {};
    out.block = out.own;
    out.length = static_cast<std::uint32_t>(size);
    out.long_commas = 0;
}

// Where scan_lines() ended: `rest` is the first byte after the last line
// handed on (the start of the unfinished tail, or of the line at which the
// per-line work stopped); `stopped` tells whether it stopped.
struct ScanEnd {
    const char* rest;
    bool stopped;
};

namespace detail {

// The per-line work of a line beyond every line the data model knows, its
// commas counted on their own. Out of the scan's loop, so that the loop
// holds one copy of the per-line work, and its LineCommas only what the
// loop puts there.
template <class PerLine>
[[gnu::noinline]] bool per_long_line(PerLine& per_line, std::string_view line, const ScanKernel& kernel) {
    LineCommas commas;
    line_commas(line, commas, kernel);
    return per_line(line, static_cast<const LineCommas&>(commas));
}

}  // namespace detail

// Hands every complete line of [begin, end) (the bytes through each LF) in
// order to `per_line(std::string_view line, const LineCommas& commas)`,
// which returns false to stop at that line; `begin` must be the start of a
// line. Every byte is read once, 64 at a time, by `kernel`; nothing beyond
// `end` is read.
template <class PerLine>
ScanEnd scan_lines(const ScanKernel& kernel, const char* begin, const char* end, PerLine&& per_line) {
    // The masks of the blocks are made a batch at a time into a ring that
    // holds two batches: a held line lies in at most 9 blocks, so the ring
    // always reaches back to the start of the current line. The first
    // blocks of the ring are repeated after its end, so that the blocks of
    // every held line lie one after the other.
    constexpr std::size_t batch = 64;
    constexpr std::size_t ring_size = 2 * batch;
    constexpr std::size_t repeated = LineCommas::max_blocks;
    ByteMasks ring[ring_size + repeated] = {};
    const auto mask_blocks = kernel.mask_blocks;
    const std::size_t size = static_cast<std::size_t>(end - begin);
    const std::size_t whole_blocks = size / 64;
    std::size_t line_start = 0;
    LineCommas commas;
    commas.kernel = &kernel;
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
        if (block % ring_size < repeated) std::memcpy(ring + ring_size, ring, sizeof(ByteMasks) * repeated);
        // A batch lies in one half of the ring: its masks follow one another.
        const ByteMasks* const batch_end = ring + block % ring_size + count;
        std::size_t base = block * 64;
        block += count;
        for (const ByteMasks* masks = batch_end - count; masks != batch_end; ++masks, base += 64) {
            std::uint64_t lfs = masks->lf;
            while (lfs != 0) {
                const std::size_t lf = base + static_cast<unsigned>(std::countr_zero(lfs));
                lfs &= lfs - 1;
                const std::size_t length = lf - line_start + 1;
                const std::string_view line(begin + line_start, length);
                if (length <= LineCommas::max_length) {
                    commas.block = ring + line_start / 64 % ring_size;
                    commas.shift = static_cast<std::uint32_t>(line_start % 64);
                    commas.length = static_cast<std::uint32_t>(length);
                    if (!per_line(line, static_cast<const LineCommas&>(commas))) return {begin + line_start, true};
                } else if (!detail::per_long_line(per_line, line, kernel)) {
                    return {begin + line_start, true};
                }
                line_start = lf + 1;
            }
        }
    }
    return {begin + line_start, false};
}

// scan_lines() with the kernel chosen for this processor.
template <class PerLine>
ScanEnd scan_lines(const char* begin, const char* end, PerLine&& per_line) {
    return scan_lines(scan_kernel(), begin, end, per_line);
}

}  // namespace cellpost
