#include "support/crt_draws.h"

#include <cstdlib>

namespace lumora::test {

std::vector<int> CrtDigits(unsigned seed, int count) {
  std::srand(seed);
  std::vector<int> digits;
  for (int i = 0; i < count; ++i) digits.push_back(std::rand() % 10);
  return digits;
}

}  // namespace lumora::test
