// The cost check of SSH private-key files, alone: nothing here reaches
// libssh or OpenSSL, so a hostile count never runs a key derivation.
#include "core/errors.h"
#include "publishing/key_file_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace brennic::publishing;
    // As read_checked_key_file hands the text on: cut at the first NUL.
    const KeyFileText text(std::string(reinterpret_cast<const char*>(data), size));
    bool passed = true;
    try {
        check_key_text("clave", text.view());
    } catch (const brennic::UserError&) {
        passed = false;
    }
    // A key the check lets through never asks for more rounds than allowed.
    const auto rounds = openssh_key_rounds(text.view());
    if (passed && rounds && *rounds > SFTP_KEY_MAX_ROUNDS)
        __builtin_trap();
    return 0;
}
