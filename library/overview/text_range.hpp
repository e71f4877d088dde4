// The least and the greatest of a run of values, kept as the texts of the
// file for as long as they share one layout, so that a value that changes
// nothing costs a few comparisons and no conversion.
//
// A measured quantity is nearly always written with one layout: the same
// number of digits before and after the point, with or without a minus
// sign ("3.6304", "0.049" and "-0.001"). Two valid texts of one layout
// order as their bytes do (reversed under a minus sign), so the range keeps
// the big-endian words of its least and greatest text of each sign, and a
// text whose word lies between them changes nothing: when it is valid it is
// a number of that layout between the two, and an invalid one is passed
// over anyway. A valid value of another layout turns the range into one of
// exact decimals, as ValueRange keeps them, for the rest of the run.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "measurement/decimal.hpp"

namespace cellpost {

namespace detail {

// The bytes of `word` in the opposite order: the first byte of a text held
// as short_text_word() holds it becomes the most significant.
constexpr std::uint64_t swap_bytes(std::uint64_t word) {
#if defined(__GNUC__)
    return __builtin_bswap64(word);
#else
    word = ((word & 0x00FF00FF00FF00FFu) << 8) | ((word >> 8) & 0x00FF00FF00FF00FFu);
    word = ((word & 0x0000FFFF0000FFFFu) << 16) | ((word >> 16) & 0x0000FFFF0000FFFFu);
    return (word << 32) | (word >> 32);
#endif
}

}  // namespace detail

// `drawn` orders the decimals as drawn_below() does (for values drawn as
// doubles); otherwise they compare exactly, as in ValueRange. A layout has
// a single scale, in which both orders agree.
template <bool drawn>
class TextRange {
public:
    void clear() {
        mode_ = Mode::empty;
        size_ = no_layout;
        plus_low_ = minus_low_ = ~std::uint64_t{0};
        plus_high_ = minus_high_ = 0;
    }

    // Takes the field of `size` bytes (1..8) held in `word` as
    // short_text_word() holds it; a text that is no decimal is passed over.
    // True when the text lies inside the range, so that it changed nothing
    // and would change nothing in a range holding this one.
    bool add_short(std::uint64_t word, unsigned size) {
        if (holds(word, size)) return true;
        add_outside(word, size);
        return false;
    }

    // Whether the text lies between the least and the greatest text of its
    // sign in the layout: then it changes nothing.
    bool holds(std::uint64_t word, unsigned size) const {
        if (size == size_) {
            const std::uint64_t key = detail::swap_bytes(word);
            return (word & point_mask_) == point_ && key >= plus_low_ && key <= plus_high_;
        }
        if (size == size_ + 1) {
            // Under a minus sign the larger text is the smaller value.
            const std::uint64_t key = ~detail::swap_bytes(word);
            return (word & minus_mask_) == minus_point_ && key >= minus_low_ && key <= minus_high_;
        }
        return false;
    }

    // holds() of a field of `size` bytes whose first eight bytes are those
    // of `word` (the first byte lowest), whatever the bytes after the field
    // are: only those of the layout's texts are compared.
    bool holds_field(std::uint64_t word, unsigned size) const {
        if (size == size_) {
            const std::uint64_t text = word & text_bytes_;
            const std::uint64_t key = detail::swap_bytes(text);
            return (text & point_mask_) == point_ && key >= plus_low_ && key <= plus_high_;
        }
        if (size == size_ + 1) {
            // A layout of eight bytes has no texts under a minus sign kept
            // (they do not fit a word), so the ninth byte never counts.
            const std::uint64_t text = word & minus_text_bytes_;
            const std::uint64_t key = ~detail::swap_bytes(text);
            return (text & minus_mask_) == minus_point_ && key >= minus_low_ && key <= minus_high_;
        }
        return false;
    }

    // The end of a field that starts at `start` and whose first eight bytes
    // are those of `word` (the first byte lowest), when it is held as a text
    // of the layout (one byte longer under a minus sign) whatever follows
    // it; 0 when it is not. The bytes from the end on are not compared: the
    // caller checks that a comma stands there.
    std::size_t held_end(std::uint64_t word, std::size_t start) const {
        if ((word & 0xFF) != '-') {
            const std::uint64_t text = word & text_bytes_;
            const std::uint64_t key = detail::swap_bytes(text);
            const bool held = (text & point_mask_) == point_ && key >= plus_low_ && key <= plus_high_;
            return held ? start + size_ : 0;
        }
        const std::uint64_t text = word & minus_text_bytes_;
        const std::uint64_t key = ~detail::swap_bytes(text);
        const bool held = (text & minus_mask_) == minus_point_ && key >= minus_low_ && key <= minus_high_;
        return held ? start + size_ + 1 : 0;
    }

    // Takes a field of any length.
    void add_text(std::string_view text) {
        if (detail::word_at_a_time && text.size() - 1 < 8) {
            add_short(detail::short_text_word(text.data(), text.size()), static_cast<unsigned>(text.size()));
            return;
        }
        Decimal value;
        if (parse_decimal(text, value)) add_decimal(value);
    }

    // Takes the least and the greatest value of another run.
    void add_range(const ValueRange& other) {
        if (!other.present) return;
        add_decimal(other.min);
        add_decimal(other.max);
    }

    // The least and the greatest value taken, or none; the first of equal
    // values counts, as ValueRange keeps it.
    ValueRange range() const {
        if (mode_ == Mode::general) return general_;
        ValueRange r;
        if (mode_ == Mode::empty) return r;
        r.present = true;
        r.min = minus_low_ <= minus_high_ ? minus_decimal(minus_low_) : plus_decimal(plus_low_);
        r.max = plus_low_ <= plus_high_ ? plus_decimal(plus_high_) : minus_decimal(minus_high_);
        return r;
    }

private:
    enum class Mode : std::uint8_t { empty, layout, general };
    static constexpr std::uint64_t bytes_of_0x01 = 0x0101010101010101u;
    static constexpr unsigned no_layout = 64;  // a size no text of a word has

    [[gnu::noinline]] void add_outside(std::uint64_t word, unsigned size) {
        if (size == size_ && (word & point_mask_) == point_ && layout_digits(word)) {
            return take_key(plus_low_, plus_high_, detail::swap_bytes(word));
        }
        if (size == size_ + 1 && (word & minus_mask_) == minus_point_ && layout_digits(word >> 8)) {
            return take_key(minus_low_, minus_high_, ~detail::swap_bytes(word));
        }
        Decimal value;
        if (!parse_short_decimal(word, size, value)) return;
        if (mode_ == Mode::empty && start_layout(word, size)) return;
        add_decimal(value);
    }

    // A key below the least or above the greatest (or the first).
    static void take_key(std::uint64_t& low, std::uint64_t& high, std::uint64_t key) {
        if (low > high) {
            low = high = key;
        } else if (key < low) {
            low = key;
        } else {
            high = key;
        }
    }

    // Whether the unsigned text in `word` (of size_ bytes, its point in
    // place) has digits everywhere else.
    bool layout_digits(std::uint64_t word) const {
        const std::uint64_t w = (word & digit_bytes_) | zero_fill_;
        const std::uint64_t high_nibbles = bytes_of_0x01 * 0xF0;
        return ((w & high_nibbles) | (((w + bytes_of_0x01 * 6) & high_nibbles) >> 4)) == bytes_of_0x01 * 0x33;
    }

    // The first value, valid: its layout when it has one (a point, at most
    // a minus sign); false when it has none.
    bool start_layout(std::uint64_t word, unsigned size) {
        const bool negative = (word & 0xFF) == '-';
        const std::uint64_t text = negative ? word >> 8 : word;
        const unsigned n = negative ? size - 1 : size;
        const std::uint64_t x = text ^ (bytes_of_0x01 * '.');
        const std::uint64_t low7 = bytes_of_0x01 * 0x7F;
        const std::uint64_t points = ~(((x & low7) + low7) | x) & (bytes_of_0x01 * 0x80);
        if (points == 0 || (text & 0xFF) == '+') return false;
        const auto at = static_cast<unsigned>(std::countr_zero(points)) / 8;
        mode_ = Mode::layout;
        size_ = n;
        point_mask_ = std::uint64_t{0xFF} << (8 * at);
        point_ = std::uint64_t{'.'} << (8 * at);
        minus_mask_ = (point_mask_ << 8) | 0xFF;
        minus_point_ = (point_ << 8) | '-';
        const std::uint64_t text_bytes = n == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
        text_bytes_ = text_bytes;
        minus_text_bytes_ = text_bytes << 8 | 0xFF;
        digit_bytes_ = text_bytes & ~point_mask_;
        zero_fill_ = ~digit_bytes_ & (bytes_of_0x01 * '0');
        if (negative) {
            take_key(minus_low_, minus_high_, ~detail::swap_bytes(word));
        } else {
            take_key(plus_low_, plus_high_, detail::swap_bytes(word));
        }
        return true;
    }

    Decimal plus_decimal(std::uint64_t key) const {
        Decimal d;
        parse_short_decimal(detail::swap_bytes(key), size_, d);
        return d;
    }
    Decimal minus_decimal(std::uint64_t key) const {
        Decimal d;
        parse_short_decimal(detail::swap_bytes(~key), size_ + 1, d);
        return d;
    }

    void add_decimal(Decimal value) {
        if (mode_ != Mode::general) {
            general_ = range();
            mode_ = Mode::general;
            size_ = no_layout;
            // No key lies between these: held_end() holds nothing, and so
            // never counts an end from the size of no layout.
            plus_low_ = minus_low_ = ~std::uint64_t{0};
            plus_high_ = minus_high_ = 0;
        }
        ValueRange& r = general_;
        if (!r.present) {
            r.min = r.max = value;
            r.present = true;
            return;
        }
        if (below(value, r.min)) r.min = value;
        if (below(r.max, value)) r.max = value;
    }

    static bool below(Decimal a, Decimal b) {
        if constexpr (drawn) {
            return drawn_below(a, b);
        } else {
            return compare(a, b) < 0;
        }
    }

    Mode mode_ = Mode::empty;
    // Bytes of an unsigned text of the layout, one more under a minus sign;
    // no_layout when there is none.
    unsigned size_ = no_layout;
    std::uint64_t point_ = 0;
    std::uint64_t point_mask_ = 0;
    std::uint64_t minus_point_ = 0;
    std::uint64_t minus_mask_ = 0;
    std::uint64_t text_bytes_ = 0;        // the bytes of a text of the layout
    std::uint64_t minus_text_bytes_ = 0;  // and of one under a minus sign
    std::uint64_t digit_bytes_ = 0;
    std::uint64_t zero_fill_ = 0;
    // Keys of the least and the greatest text of each sign; the least above
    // the greatest while a sign has none.
    std::uint64_t plus_low_ = ~std::uint64_t{0};
    std::uint64_t plus_high_ = 0;
    std::uint64_t minus_low_ = ~std::uint64_t{0};
    std::uint64_t minus_high_ = 0;
    ValueRange general_;
};

}  // namespace cellpost
