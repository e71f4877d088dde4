// The library's one way with a failed allocation: no operation lets it out
// as an exception. Per-line work that must go on knowing that room was
// refused asks for it through room_for(); any other allocation that fails
// is caught at the operation's entry and ends the operation with its
// no-memory failure, after every file it opened has been closed.
#pragma once

#include <new>

namespace cellpost {

// Runs `allocate`; false when it ran out of memory.
template <class Allocate>
bool room_for(Allocate&& allocate) noexcept {
    try {
        allocate();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace cellpost
