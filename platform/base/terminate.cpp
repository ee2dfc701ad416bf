#include "platform/base/terminate.h"

#include <cxxabi.h>

#include <cstdlib>
#include <new>
#include <typeinfo>

namespace platform {

bool TerminatedForWantOfMemory() {
  // The program and its libraries throw only these two of the allocation failures.
  if (const std::type_info* type = abi::__cxa_current_exception_type())
    return *type == typeid(std::bad_alloc) || *type == typeid(std::bad_array_new_length);
  void* probe = std::malloc(512);
  std::free(probe);
  return probe == nullptr;
}

}  // namespace platform
