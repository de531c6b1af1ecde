#include "support/process_wide_keys.h"

#include "install/interactive_user.h"

namespace lumora::test {

size_t CountHandlesAfterProcessWideKeys() {
  GetInteractiveUserRegistryRoot();
  return CountOwnHandles();
}

}  // namespace lumora::test
