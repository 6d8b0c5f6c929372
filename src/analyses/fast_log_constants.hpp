#pragma once

// Constants of the vector builds' fast logarithm and of the margins around the
// edges (the derivation is at fast_log_ratio in vector_kernels_generic.hpp, the
// one definition both vector builds instantiate).

namespace vetch::fast_log {

// log(2) split so that k * kLn2High is exact for every exponent k (|k| < 2^11).
constexpr double kLn2High = 6.93147180369123816490e-01;
constexpr double kLn2Low = 1.90821492927058770002e-10;
constexpr double kSqrt2 = 1.4142135623730951;
// 2^52 + 1023: the bits 0x433 << 52 | e read as a double are 2^52 + e.
constexpr double kExponentBias = 4503599627371519.0;
// B = kLogAbsolute + kLogRelative * |L| bounds the distance of the fast value L
// from the C library's log; kRoundingAllowance * (|t| + 1) covers the rounding
// errors of a position t on an axis (2^-46 = 128u, 25 times what it covers).
constexpr double kLogAbsolute = 0x1p-44;
constexpr double kLogRelative = 0x1p-47;
constexpr double kRoundingAllowance = 0x1p-46;
// Largest exponent difference of a quotient's operands for which the quotient
// is a normal double.
constexpr double kExponentsApart = 1000.0;
constexpr double kLargest = 0x1.fffffffffffffp+1023;
constexpr double kSmallestNormal = 0x1p-1022;

}  // namespace vetch::fast_log
