/*
 * Builds one report line from a caught exception: its dynamic type, demangled through the C++ ABI
 * or left mangled if that fails, then its own text.
 */
#include "core/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace brennic {

std::string describe_exception(const std::exception& e)
{
    const char* mangled = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string type = (status == 0 && demangled) ? demangled.get() : mangled;
    return type + ": " + e.what();
}

}  // namespace brennic
