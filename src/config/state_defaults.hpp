// Values of the strategy state record that several subsystems start from or test for.
#pragma once

namespace velmora {

// The least fallback and rebound threshold, and where each starts after a trade.
inline constexpr double kLeastThreshold = 0.002;

// The reference-close date of a state that has no reference close yet.
inline constexpr const char kNoCloseDate[] = "20000101";

}  // namespace velmora
