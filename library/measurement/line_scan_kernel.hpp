// The line scan's inner work, compiled more than once by line_scan.cpp:
// once for every x86-64 (and any other) target, and once more for the
// processors that have AVX2, BMI2 and POPCNT, inside a region that enables
// them. Each inclusion defines its own namespace (CELLPOST_KERNEL_NAMESPACE),
// so the two compilations never share a symbol. No include guard: it is
// meant to be included again.
//
// CELLPOST_KERNEL_FAST (0 or 1): bit counts with POPCNT, selection with PDEP.
// CELLPOST_KERNEL_AVX2 (0 or 1): block masks from two 32-byte compares.

namespace cellpost::detail::CELLPOST_KERNEL_NAMESPACE {

inline std::uint32_t count_bits(std::uint64_t w) {
#if CELLPOST_KERNEL_FAST
    return static_cast<std::uint32_t>(__builtin_popcountll(w));
#else
    return bit_count(w);
#endif
}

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
    for (std::size_t b = 0; b < blocks; ++b, p += 64) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        out[b].lf = equal_bits(low, lf) | equal_bits(high, lf) << 32;
        out[b].comma = equal_bits(low, comma) | equal_bits(high, comma) << 32;
    }
#else
    for (std::size_t b = 0; b < blocks; ++b) out[b] = byte_masks64(p + 64 * b);
#endif
}

// Offsets of the commas numbered ks[0] < ... < ks[n-1] (1-based) in the
// comma words of a line, when the line has exactly ks[n-1] commas. Each
// word is counted once; each comma asked for is selected within its word
// with `Select`, so the commas between are never visited.
template <class Select>
inline bool pick_with(const std::uint64_t* word, std::uint32_t words, const std::uint8_t* ks, std::size_t n,
                      std::uint32_t* offsets) {
    const std::uint32_t last = ks[n - 1];
    std::uint32_t seen = 0;  // commas in the words before word j
    std::size_t i = 0;
    for (std::uint32_t j = 0; j < words; ++j) {
        const Select word_bits(word[j]);
        const std::uint32_t through = seen + word_bits.count();
        if (through > last) return false;
        for (; i < n && ks[i] <= through; ++i) offsets[i] = j * 64 + word_bits.select(ks[i] - seen - 1);
        seen = through;
    }
    return seen == last;
}

// The same with the commas asked for given as a mask of their numbers
// (bit k-1 for comma k), the line having to have exactly `commas` < 64 of
// them. Each word hands on the commas it holds among those asked for, found
// by `Select::deposit`.
template <class Select>
inline bool pick_mask_with(const std::uint64_t* word, std::uint32_t words, std::uint64_t wanted,
                           std::uint32_t commas, std::uint32_t* offsets) {
    std::uint32_t seen = 0;
    std::uint32_t* out = offsets;
    for (std::uint32_t j = 0; j < words; ++j) {
        const Select word_bits(word[j]);
        const std::uint32_t count = word_bits.count();
        if (seen + count > commas) return false;
        for (std::uint64_t found = word_bits.deposit(wanted >> seen, count); found != 0; found &= found - 1) {
            *out++ = j * 64 + static_cast<std::uint32_t>(std::countr_zero(found));
        }
        seen += count;
    }
    return seen == commas;
}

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

bool pick_prefix(const std::uint64_t* word, std::uint32_t words, const std::uint8_t* ks, std::size_t n,
                 std::uint32_t* offsets) {
    return pick_with<PrefixSelect>(word, words, ks, n, offsets);
}

bool pick_mask_prefix(const std::uint64_t* word, std::uint32_t words, std::uint64_t wanted, std::uint32_t commas,
                      std::uint32_t* offsets) {
    return pick_mask_with<PrefixSelect>(word, words, wanted, commas, offsets);
}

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

bool pick_deposit(const std::uint64_t* word, std::uint32_t words, const std::uint8_t* ks, std::size_t n,
                  std::uint32_t* offsets) {
    return pick_with<DepositSelect>(word, words, ks, n, offsets);
}

bool pick_mask_deposit(const std::uint64_t* word, std::uint32_t words, std::uint64_t wanted, std::uint32_t commas,
                       std::uint32_t* offsets) {
    return pick_mask_with<DepositSelect>(word, words, wanted, commas, offsets);
}
#endif

}  // namespace cellpost::detail::CELLPOST_KERNEL_NAMESPACE
