// The line scan's inner work, compiled more than once by line_scan.cpp:
// once for every x86-64 (and any other) target, and once more for the
// processors that have AVX2, BMI2 and POPCNT, inside a region that enables
// them. Each inclusion defines its own namespace (CELLPOST_KERNEL_NAMESPACE),
// so the two compilations never share a symbol. No include guard: it is
// meant to be included again.
//
// CELLPOST_KERNEL_FAST (0 or 1): bit counts with POPCNT, selection with PDEP.
// CELLPOST_KERNEL_AVX2 (0 or 1): block masks from two 32-byte compares.
// CELLPOST_KERNEL_PICK_ONLY (defined or not): only the inline pick, for a
// caller's loop that picks without a call (see the check).

namespace cellpost::detail::CELLPOST_KERNEL_NAMESPACE {

inline std::uint32_t count_bits(std::uint64_t w) {
#if CELLPOST_KERNEL_FAST
    return static_cast<std::uint32_t>(__builtin_popcountll(w));
#else
    return bit_count(w);
#endif
}

#ifndef CELLPOST_KERNEL_PICK_ONLY
#if CELLPOST_KERNEL_AVX2
// Bit i set when byte i of `bytes` equals that of `c`.
inline std::uint64_t equal_bits(__m256i bytes, __m256i c) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, c)));
}
#endif

void mask_blocks(const char* p, std::size_t blocks, ByteMasks* out) {
#if CELLPOST_KERNEL_AVX2
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i comma = _mm256_set1_epi8(',');
    const auto block_masks = [&](const char* at, ByteMasks& masks) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
        masks.lf = equal_bits(low, lf) | equal_bits(high, lf) << 32;
        masks.comma = equal_bits(low, comma) | equal_bits(high, comma) << 32;
    };
    // Four blocks a turn: the loop's own work is a fair part of a block's.
    std::size_t b = 0;
    for (; blocks - b >= 4; b += 4) {
        block_masks(p + 64 * b, out[b]);
        block_masks(p + 64 * b + 64, out[b + 1]);
        block_masks(p + 64 * b + 128, out[b + 2]);
        block_masks(p + 64 * b + 192, out[b + 3]);
    }
    for (; b < blocks; ++b) block_masks(p + 64 * b, out[b]);
#else
    for (std::size_t b = 0; b < blocks; ++b) out[b] = byte_masks64(p + 64 * b);
#endif
}
#endif

// The bits of `bits` below bit `n` (0..255), without a branch.
inline std::uint64_t keep_below(std::uint64_t bits, std::uint32_t n) {
#if CELLPOST_KERNEL_FAST
    return _bzhi_u64(bits, n);
#else
    const std::uint64_t below = n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (n & 63)) - 1;
    return bits & below;
#endif
}

// Stores at `out` base + the position of each set bit of `found`, lowest
// first; returns the end of what it stored.
inline std::uint32_t* store_positions(std::uint64_t found, std::uint32_t base, std::uint32_t* out) {
    for (; found != 0; found &= found - 1) *out++ = base + static_cast<std::uint32_t>(std::countr_zero(found));
    return out;
}

// Offsets of the commas numbered ks[0] < ... < ks[n-1] (1-based) in a
// line, when it has exactly ks[n-1] commas. The commas are counted first,
// one block at a time; then each comma asked for is selected within its
// block with `Select`, so the commas between are never visited.
template <class Select>
inline bool pick_with(const LineCommas& commas, const std::uint8_t* ks, std::size_t n, std::uint32_t* offsets) {
    const std::uint32_t last = ks[n - 1];
    const std::uint32_t blocks = commas.blocks();
    std::uint32_t total = 0;
    for (std::uint32_t j = 0; j < blocks; ++j) total += count_bits(commas.line_bits(j));
    if (total != last) return false;
    std::uint32_t seen = 0;  // commas in the blocks before block j
    std::size_t i = 0;
    for (std::uint32_t j = 0; i < n; ++j) {
        const Select block_bits(commas.line_bits(j));
        const std::uint32_t through = seen + block_bits.count();
        for (; i < n && ks[i] <= through; ++i) {
            offsets[i] = j * 64 - commas.shift + block_bits.select(ks[i] - seen - 1);
        }
        seen = through;
    }
    return true;
}

// The bits of the two blocks `low` and `high` taken as one 128-bit mask,
// from bit `shift` (0..63) on: bits shift..shift+63.
inline std::uint64_t funnel(std::uint64_t low, std::uint64_t high, std::uint32_t shift) {
    // high << (64 - shift) in two steps, so that a shift of 0 moves no bit in.
    return low >> shift | (high << 1) << (63 - shift);
}

// pick_mask_with for the lines that the short path below does not take.
template <class Select>
[[gnu::noinline]] bool pick_mask_long(const LineCommas& commas, std::uint64_t wanted, std::uint32_t count,
                                      std::uint32_t* offsets) {
    const std::uint32_t base = 0u - commas.shift;
    const std::uint32_t blocks = commas.blocks();
    std::uint32_t total = 0;
    for (std::uint32_t j = 0; j < blocks; ++j) total += count_bits(commas.line_bits(j));
    if (total != count) return false;
    std::uint32_t seen = 0;
    std::uint32_t* out = offsets;
    for (std::uint32_t j = 0; j < blocks; ++j) {
        const Select block_bits(commas.line_bits(j));
        const std::uint32_t in_block = block_bits.count();
        out = store_positions(block_bits.deposit(wanted >> seen, in_block), base + j * 64, out);
        seen += in_block;
    }
    return true;
}

// The same with the commas asked for given as a mask of their numbers
// (bit k-1 for comma k), the line having to have exactly `count` < 64 of
// them. A line of at most 128 bytes (nearly every line) is taken as two
// words of its own, its bytes 0..63 and 64..127, cut out of the three
// blocks it may lie in; each word hands on the commas it holds among those
// asked for, found by `Select::deposit`. Where the commas fall within the
// line hardly changes from one line to the next, so the loops that store
// them take the same turns line after line, wherever the line starts in
// its block.
template <class Select>
inline bool pick_mask_with(const LineCommas& commas, std::uint64_t wanted, std::uint32_t count,
                           std::uint32_t* offsets) {
    const std::uint32_t length = commas.length;
    if (length > 2 * 64) return pick_mask_long<Select>(commas, wanted, count, offsets);
    const std::uint32_t shift = commas.shift;
    const ByteMasks* const block = commas.block;
    const std::uint64_t middle = block[1].comma;
    const std::uint64_t first = keep_below(funnel(block[0].comma, middle, shift), length);
    const std::uint64_t second = keep_below(funnel(middle, block[2].comma, shift), length > 64 ? length - 64 : 0);
    const Select low(first);
    const Select high(second);
    const std::uint32_t in_first = low.count();
    if (in_first + high.count() != count) return false;
    // in_first <= count < 64.
    std::uint32_t* const out = store_positions(low.deposit(wanted, in_first), 0, offsets);
    store_positions(high.deposit(wanted >> in_first, count - in_first), 64, out);
    return true;
}

#ifndef CELLPOST_KERNEL_PICK_ONLY
// Selection from per-byte bit counts: the running count of each byte tells
// which byte holds the wanted bit, and a table the bit within it. Needs no
// instruction beyond the baseline.
class PrefixSelect {
public:
    explicit PrefixSelect(std::uint64_t w) : w_(w) {
        std::uint64_t x = w - ((w >> 1) & 0x5555555555555555u);
        x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
        x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
        // Byte i: the set bits of bytes 0..i (at most 64, so no carry).
        prefix_ = x * 0x0101010101010101u;
    }
    std::uint32_t count() const { return static_cast<std::uint32_t>(prefix_ >> 56); }
    // The position of set bit r (0-based); requires r < count().
    std::uint32_t select(std::uint32_t r) const {
        constexpr std::uint64_t high = 0x8080808080808080u;
        constexpr std::uint64_t ones = 0x0101010101010101u;
        // High bit of each byte whose running count exceeds r: the first of
        // them holds the bit.
        const std::uint64_t beyond = ((prefix_ | high) - (r + 1) * ones) & high;
        const auto shift = static_cast<unsigned>(std::countr_zero(beyond)) & ~7u;
        const auto before = static_cast<std::uint32_t>((prefix_ << 8) >> shift) & 0xFF;
        const auto bits = static_cast<std::uint32_t>(w_ >> shift) & 0xFF;
        return shift + select_in_byte[bits][r - before];
    }
    // The set bits of the word whose ranks are set in the low `count` bits
    // of `ranks` (count = count()).
    std::uint64_t deposit(std::uint64_t ranks, std::uint32_t count) const {
        if (count < 64) ranks &= (std::uint64_t{1} << count) - 1;
        std::uint64_t found = 0;
        for (; ranks != 0; ranks &= ranks - 1) {
            found |= std::uint64_t{1} << select(static_cast<std::uint32_t>(std::countr_zero(ranks)));
        }
        return found;
    }

private:
    std::uint64_t w_;
    std::uint64_t prefix_;
};

bool pick_prefix(const LineCommas& commas, const std::uint8_t* ks, std::size_t n, std::uint32_t* offsets) {
    return pick_with<PrefixSelect>(commas, ks, n, offsets);
}

bool pick_mask_prefix(const LineCommas& commas, std::uint64_t wanted, std::uint32_t count, std::uint32_t* offsets) {
    return pick_mask_with<PrefixSelect>(commas, wanted, count, offsets);
}
#endif

#if CELLPOST_KERNEL_FAST
// Selection with PDEP: the r-th set bit of w is where a lone bit r lands
// when deposited into w. Fast where PDEP is one instruction.
class DepositSelect {
public:
    explicit DepositSelect(std::uint64_t w) : w_(w) {}
    std::uint32_t count() const { return static_cast<std::uint32_t>(__builtin_popcountll(w_)); }
    std::uint32_t select(std::uint32_t r) const {
        return static_cast<std::uint32_t>(__builtin_ctzll(_pdep_u64(std::uint64_t{1} << r, w_)));
    }
    // PDEP takes as many low bits of `ranks` as the word has set bits.
    std::uint64_t deposit(std::uint64_t ranks, std::uint32_t) const { return _pdep_u64(ranks, w_); }

private:
    std::uint64_t w_;
};

#ifndef CELLPOST_KERNEL_PICK_ONLY
bool pick_deposit(const LineCommas& commas, const std::uint8_t* ks, std::size_t n, std::uint32_t* offsets) {
    return pick_with<DepositSelect>(commas, ks, n, offsets);
}

bool pick_mask_deposit(const LineCommas& commas, std::uint64_t wanted, std::uint32_t count, std::uint32_t* offsets) {
    return pick_mask_with<DepositSelect>(commas, wanted, count, offsets);
}
#endif
#endif

}  // namespace cellpost::detail::CELLPOST_KERNEL_NAMESPACE
