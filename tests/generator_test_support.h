// Helpers for tests of the generator's parts.
#pragma once

#include <cstring>

#include "generator_settings.h"
#include "test_support.h"

namespace testing_support {

// Puts OLD into the run state, as the driver loads it.
inline void loadOld(korvex::GeneratorState& state, const Bytes& old) {
    state.oldSize = old.size();
    state.oldImage.reset(new std::uint8_t[old.empty() ? 1 : old.size()]);
    if (!old.empty()) {
        std::memcpy(state.oldImage.get(), old.data(), old.size());
    }
}

}  // namespace testing_support
