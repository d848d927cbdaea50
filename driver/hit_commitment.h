#pragma once

#include "proof/hash32.h"

namespace korvane {

// The host copies of a hit's roots and commitment seeds.
struct HitCommitment {
  Hash32 root_a{}, root_b{}, a_noise_seed{}, b_noise_seed{};
};

}  // namespace korvane
