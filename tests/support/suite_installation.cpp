#include "support/suite_installation.h"

#include "common/registry.h"

namespace lumora::test {

Installation::Installation(const RegistrySandbox& sandbox) : root(L"suite") {
  directory = root.Make(L"lumora6");
  status = SetString(sandbox.machine(), kSuiteKey, L"InstallRoot", root.path());
}

}  // namespace lumora::test
