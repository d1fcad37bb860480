#pragma once
// The work a private-key file asks for before it can be opened, read from the
// file the way libssh reads it, so a hostile file cannot hold the caller for
// hours in the key-derivation step or in loading an outsized key.
//
// libssh reads a file holding "-----BEGIN OPENSSH PRIVATE KEY-----" anywhere
// with its own reader and any other through OpenSSL's PEM reader, which takes
// the first private-key block it can decode. Both are checked, whatever the
// file holds, a key whose cost cannot be read is refused, and so is a file of
// more than one private key: this reader is stricter than libssh, never more
// lenient.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brennic::publishing {

// Most bcrypt rounds an OpenSSH key file may ask for: 25 times ssh-keygen's
// default of 16 and four times the common -a 100. libssh spends about 9 ms
// a round here (400 rounds: 3.6 s, about as much on a wrong passphrase), so
// the wait stays under 5 s.
inline constexpr std::uint32_t SFTP_KEY_MAX_ROUNDS = 400;

// Most PBKDF2 (or PKCS#5 v1 / PKCS#12) iterations of an encrypted PKCS#8
// key: about 290 times OpenSSL's default of 2048, and the 600 000 that
// today's password-hashing advice asks of SHA-256. The dearest hash
// (HMAC-SHA512/224 for an AES-256 key, two blocks) takes about 0.9 s for
// this count here; the key is derived once by check_opened_key_text and once
// by libssh, which derives twice on a wrong passphrase: under 5 s in all.
inline constexpr std::uint64_t SFTP_KEY_MAX_ITERATIONS = 600'000;

// Most scrypt work N·r·p of an encrypted PKCS#8 key: 16 times OpenSSL's
// default (N 16384, r 8, p 1), about 0.8 s here, derived as often as PBKDF2
// above. OpenSSL's own memory cap bounds N·r but not p.
inline constexpr std::uint64_t SFTP_KEY_MAX_SCRYPT_COST = std::uint64_t(1) << 21;

// Largest RSA key admitted, in bits of its largest number (the modulus).
inline constexpr unsigned SFTP_KEY_MAX_RSA_BITS = 16384;

// Largest DSA key admitted, in bits of its largest number (the prime p):
// OpenSSL works out and checks a DSA key's public value on loading, and a
// 32768-bit p already costs about 10 s here.
inline constexpr unsigned SFTP_KEY_MAX_DSA_BITS = 3072;

// Largest encrypted private key (its sealed bytes) admitted where the key
// type cannot be read before the passphrase: a 16384-bit RSA key takes about
// 9.3 KB in each form. A key sealed in an encrypted PKCS#8 file is opened
// with the passphrase by check_opened_key_text and its size bounded as an
// unencrypted one's; without that check a hostile DSA key filling this bound
// (p of 53000 bits, x of 27000) would cost about 40 s to load.
inline constexpr std::size_t SFTP_KEY_MAX_SEALED = 10 * 1024;

// The same for an encrypted "DSA PRIVATE KEY" block: a 3072-bit key takes
// about 1.2 KB.
inline constexpr std::size_t SFTP_KEY_MAX_SEALED_DSA = 2 * 1024;

// Largest key file read: a 16384-bit RSA key takes 13 KiB.
inline constexpr std::size_t SFTP_KEY_MAX_FILE = 256 * 1024;

// The bcrypt round count of an OpenSSH private key in `file_text`, as libssh
// would use it; none for an unencrypted key, another format or a file whose
// count cannot be read.
std::optional<std::uint32_t> openssh_key_rounds(std::string_view file_text);

// The bytes of a key file as they are handed to libssh: cut at the first NUL,
// which ends libssh's text. Wiped when dropped, since an unencrypted key is
// the secret itself.
class KeyFileText {
public:
    explicit KeyFileText(std::string text);
    ~KeyFileText();
    KeyFileText(KeyFileText&& other) noexcept : text_(std::move(other.text_)) {}
    KeyFileText(const KeyFileText&) = delete;
    KeyFileText& operator=(const KeyFileText&) = delete;

    const char* c_str() const { return text_.c_str(); }
    std::string_view view() const { return text_; }

private:
    std::string text_;
};

// Throws UserError, naming `path`, when `text` holds a key that asks for more
// than the bounds above, whose cost cannot be read, or of a type that an SSH
// client does not use, or more than one private key.
void check_key_text(const std::string& path, std::string_view text);

// check_key_text, then, with `passphrase`, the size of a key sealed in an
// encrypted PKCS#8 block as check_key_text bounds an unencrypted one.
// Costs one key derivation at most (bounded by check_key_text); a
// passphrase that does not open the block leaves it to libssh.
void check_opened_key_text(const std::string& path, std::string_view text, const std::string& passphrase);

// Reads `path` (UserError naming the cause when it cannot, or above
// SFTP_KEY_MAX_FILE)
// and checks it with check_key_text. Fast: no key derivation is run.
KeyFileText read_checked_key_file(const std::string& path);

}  // namespace brennic::publishing
