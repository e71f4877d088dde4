// Finds the first occurrence of a fixed pattern in a stream of letters
// without keeping the letters: a prefix automaton over the pattern (each
// state is the length of the longest pattern prefix that ends the letters
// seen), so memory stays the same however many letters come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cellpost {

template <std::size_t Length>
class SequenceMatch {
    static_assert(Length > 0 && Length < 256);

public:
    explicit constexpr SequenceMatch(std::string_view pattern) {
        // The failure links of the pattern, then the transitions for every
        // letter of the pattern's alphabet.
        std::size_t fail[Length + 1] = {};
        for (std::size_t i = 1, k = 0; i < Length; ++i) {
            while (k > 0 && pattern[i] != pattern[k]) k = fail[k];
            if (pattern[i] == pattern[k]) ++k;
            fail[i + 1] = k;
        }
        for (std::size_t state = 0; state <= Length; ++state) {
            for (std::size_t c = 0; c < alphabet; ++c) {
                const char letter = letter_of(c);
                std::size_t k = state == Length ? fail[Length] : state;
                while (k > 0 && pattern[k] != letter) k = fail[k];
                if (pattern[k] == letter) ++k;
                next_[state][c] = static_cast<std::uint8_t>(k);
            }
        }
    }

    // Takes the next letter (C, R or D).
    void push(char letter) {
        ++letters_;
        if (found_ != 0) return;
        state_ = next_[state_][index_of(letter)];
        if (state_ == Length) found_ = letters_ - static_cast<std::int64_t>(Length) + 1;
    }

    std::int64_t letters() const { return letters_; }
    // The 1-based position at which the letters seen would give the first
    // occurrence if the letters to come complete it: the start of the
    // longest pattern prefix that ends them (0 when none does), or the
    // occurrence once found. It only ever moves on.
    std::int64_t candidate() const {
        if (found_ != 0) return found_;
        return state_ == 0 ? 0 : letters_ - static_cast<std::int64_t>(state_) + 1;
    }
    // The 1-based position of the first occurrence, 0 while there is none.
    std::int64_t found() const { return found_; }

private:
    static constexpr std::size_t alphabet = 3;
    static constexpr char letter_of(std::size_t c) { return c == 0 ? 'C' : c == 1 ? 'R' : 'D'; }
    static constexpr std::size_t index_of(char letter) { return letter == 'C' ? 0 : letter == 'R' ? 1 : 2; }

    std::uint8_t next_[Length + 1][alphabet] = {};
    std::size_t state_ = 0;
    std::int64_t letters_ = 0;
    std::int64_t found_ = 0;
};

}  // namespace cellpost
