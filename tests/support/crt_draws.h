// The C runtime's generator as an oracle, for the referenced-memory draw.
#pragma once

#include <vector>

namespace lumora::test {

// The first `count` draws of the C runtime's generator seeded with `seed`,
// each as its last decimal digit. Reseeds this thread's generator.
std::vector<int> CrtDigits(unsigned seed, int count);

}  // namespace lumora::test
