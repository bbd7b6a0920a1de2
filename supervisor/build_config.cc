#include "supervisor/build_config.h"

#include "supervisor/build_settings.h"

namespace supervisor::build {

// The inverse of the multiplier modulo 2^20, by Newton's iteration: each step
// doubles the number of correct low bits.
constexpr uint32_t InverseMod2_20(uint32_t k) {
  uint32_t x = k;  // correct to 3 bits for any odd k
  for (int i = 0; i < 5; ++i) x *= 2 - k * x;
  return x & 0xFFFFF;
}

static_assert(kUserIdMultiplier % 2 == 1 && kUserIdMultiplier < (1u << 20), "the multiplier must be odd and below 2^20");
constexpr uint32_t kUserIdInverse = InverseMod2_20(kUserIdMultiplier);
static_assert(((kUserIdMultiplier * kUserIdInverse) & 0xFFFFF) == 1, "inverse of the multiplier");

uint32_t UserIdMultiplier() { return kUserIdMultiplier; }
uint32_t UserIdInverse() { return kUserIdInverse; }
std::chrono::milliseconds GracePeriod() { return std::chrono::milliseconds(kGraceMillis); }
std::string PetExecutablePath() { return kPetExecutablePath; }
std::chrono::milliseconds PackageAuditEndBudget() { return std::chrono::milliseconds(kAuditEndBudgetMillis); }

}  // namespace supervisor::build
