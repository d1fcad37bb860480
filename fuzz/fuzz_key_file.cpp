// The cost check of SSH private-key files, alone: nothing here reaches
// libssh or OpenSSL, so a hostile count never runs a key derivation.
#include "core/errors.h"
#include "publishing/key_file_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
    // Nor more than one key (a BEGIN marker each), so the passphrase check
    // derives once at most.
    const std::string_view t = text.view();
    std::size_t keys = 0;
    for (auto at = t.find("PRIVATE KEY-----"); at != std::string_view::npos; at = t.find("PRIVATE KEY-----", at + 1))
        if (const auto dashes = t.rfind("-----", at); dashes != std::string_view::npos &&
                                                      t.substr(dashes + 5).starts_with("BEGIN "))
            ++keys;
    if (passed && keys > 1)
        __builtin_trap();
    return 0;
}
