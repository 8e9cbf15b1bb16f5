#include "replacement-name.h"

#include <chrono>
#include <cstdint>
#include <random>

namespace trimtool {

namespace {
const char kReplacementInfix[] = ".trimtool-";
constexpr int kSuffixLength = 8;
}  // namespace

std::string NextReplacementName(const std::string& replacedName) {
  static std::mt19937_64 random(
      static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(std::random_device{}()) << 32));
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::uint64_t bits = random();
  std::string name = replacedName + kReplacementInfix;
  for (int i = 0; i < kSuffixLength; ++i, bits /= 36) name += kDigits[bits % 36];
  return name;
}

}  // namespace trimtool
