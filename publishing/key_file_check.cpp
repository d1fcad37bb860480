#include "publishing/key_file_check.h"

#include "core/errors.h"
#include "core/io_errors.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <span>
#include <unistd.h>

namespace brennic::publishing {

namespace {

// The six characters libssh and OpenSSL skip between base64 groups, and at
// which libssh ends the BEGIN line of an OpenSSH key.
bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Strict base64: spaces anywhere, "=" only as the last one or two characters,
// nothing else. Where libssh or OpenSSL would read other characters (or skip
// them) this refuses, so whatever it accepts decodes alike in all three.
std::optional<std::string> decode_base64(std::string_view text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int filled = 0, pad = 0;
    for (const char c : text) {
        if (is_space(c))
            continue;
        if (c == '=') {
            if (filled < 2 || ++pad + filled > 4)
                return std::nullopt;
            continue;
        }
        const int v = base64_value(c);
        if (v < 0 || pad > 0)
            return std::nullopt;
        group = (group << 6) | std::uint32_t(v);
        if (++filled == 4) {
            out.push_back(char(group >> 16));
            out.push_back(char(group >> 8));
            out.push_back(char(group));
            group = 0;
            filled = 0;
        }
    }
    if (pad > 0) {
        if (filled + pad != 4)
            return std::nullopt;
        group <<= 6 * pad;
        out.push_back(char(group >> 16));
        if (pad == 1)
            out.push_back(char(group >> 8));
    } else if (filled != 0) {
        return std::nullopt;
    }
    return out;
}

std::size_t count(std::string_view text, std::string_view what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// What a key asks for before it is opened: the key-derivation kinds count
// work; the key kinds say how large the key inside is (bits of its largest
// number, or sealed bytes against `limit`); Unsupported is a key type no SSH
// client loads.
struct Cost {
    enum class Kind { Free, Rounds, Iterations, Scrypt, RsaBits, DsaBits, Sealed, Unsupported, Unreadable };
    Kind kind = Kind::Free;
    std::uint64_t value = 0;
    std::uint64_t limit = 0;
};

constexpr Cost UNREADABLE{Cost::Kind::Unreadable, 0};
constexpr Cost UNSUPPORTED{Cost::Kind::Unsupported, 0};

Cost sealed(std::size_t bytes, std::size_t limit = SFTP_KEY_MAX_SEALED)
{
    return {Cost::Kind::Sealed, bytes, limit};
}

bool over_bound(const Cost& c)
{
    switch (c.kind) {
    case Cost::Kind::Rounds:
        return c.value > SFTP_KEY_MAX_ROUNDS;
    case Cost::Kind::Iterations:
        return c.value > SFTP_KEY_MAX_ITERATIONS;
    case Cost::Kind::Scrypt:
        return c.value > SFTP_KEY_MAX_SCRYPT_COST;
    case Cost::Kind::RsaBits:
        return c.value > SFTP_KEY_MAX_RSA_BITS;
    case Cost::Kind::DsaBits:
        return c.value > SFTP_KEY_MAX_DSA_BITS;
    case Cost::Kind::Sealed:
        return c.value > c.limit;
    case Cost::Kind::Unsupported:
        return true;
    case Cost::Kind::Free:
    case Cost::Kind::Unreadable:
        break;
    }
    return false;
}

// The worse of two costs: unreadable first, then the first over its bound.
Cost worse(const Cost& a, const Cost& b)
{
    if (a.kind == Cost::Kind::Unreadable || b.kind == Cost::Kind::Unreadable)
        return UNREADABLE;
    if (!over_bound(a) && over_bound(b))
        return b;
    return a;
}

// Bits of a big-endian magnitude, leading zero bytes left out.
std::uint64_t magnitude_bits(std::string_view bytes)
{
    while (!bytes.empty() && bytes.front() == 0)
        bytes.remove_prefix(1);
    if (bytes.empty())
        return 0;
    return (bytes.size() - 1) * 8 + (32 - __builtin_clz(std::uint32_t(std::uint8_t(bytes.front()))));
}

// ---- OpenSSH ---------------------------------------------------------------

// SSH wire reading: big-endian uint32, and strings with a uint32 length.
struct Wire {
    std::string_view d;
    bool u32(std::uint32_t& v)
    {
        if (d.size() < 4)
            return false;
        v = (std::uint32_t(std::uint8_t(d[0])) << 24) | (std::uint32_t(std::uint8_t(d[1])) << 16) |
            (std::uint32_t(std::uint8_t(d[2])) << 8) | std::uint32_t(std::uint8_t(d[3]));
        d.remove_prefix(4);
        return true;
    }
    bool str(std::string_view& v)
    {
        std::uint32_t n = 0;
        if (!u32(n) || d.size() < n)
            return false;
        v = d.substr(0, n);
        d.remove_prefix(n);
        return true;
    }
    // The largest of `count` mpints, in bits.
    bool largest(int count, std::uint64_t& bits)
    {
        bits = 0;
        std::string_view m;
        for (int i = 0; i < count; ++i) {
            if (!str(m))
                return false;
            bits = std::max(bits, magnitude_bits(m));
        }
        return true;
    }
};

// The size of an SSH key: `type` then its numbers, RSA's and DSA's first
// (the public blob holds e, n and p, q, g, y; the private part n, e, d, iqmp,
// p, q and p, q, g, y, x). Other types cost nothing to load.
Cost ssh_key_cost(Wire& w, int rsa_numbers, int dsa_numbers)
{
    std::string_view type;
    if (!w.str(type))
        return UNREADABLE;
    std::uint64_t bits = 0;
    if (type == "ssh-rsa")
        return w.largest(rsa_numbers, bits) ? Cost{Cost::Kind::RsaBits, bits} : UNREADABLE;
    if (type == "ssh-dss")
        return w.largest(dsa_numbers, bits) ? Cost{Cost::Kind::DsaBits, bits} : UNREADABLE;
    return {};
}

constexpr std::string_view OPENSSH_BEGIN = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view OPENSSH_END = "-----END OPENSSH PRIVATE KEY-----";

struct OpensshCosts {
    Cost kdf;  // the bcrypt rounds
    Cost key;  // the size of the key inside
};

// libssh takes the first BEGIN marker anywhere in the text, skips what is
// glued to it up to the first space character, and decodes up to the first
// END marker after it. A second marker of either kind is refused rather than
// guessed at.
OpensshCosts openssh_cost(std::string_view text)
{
    const auto a = text.find(OPENSSH_BEGIN);
    if (a == std::string_view::npos)
        return {};
    if (count(text, OPENSSH_BEGIN) != 1 || count(text, OPENSSH_END) != 1)
        return {UNREADABLE, UNREADABLE};
    std::size_t from = a + OPENSSH_BEGIN.size();
    while (from < text.size() && !is_space(text[from]))
        ++from;
    const auto b = text.find(OPENSSH_END, from);
    if (b == std::string_view::npos)
        return {UNREADABLE, UNREADABLE};
    const auto raw = decode_base64(text.substr(from, b - from));
    if (!raw)
        return {UNREADABLE, UNREADABLE};
    // "openssh-key-v1\0", then the strings cipher name, KDF name and KDF
    // options (bcrypt's: the string salt and the uint32 rounds), the uint32
    // number of keys, each public key, and the private part.
    static constexpr std::string_view magic("openssh-key-v1\0", 15);
    if (std::string_view(*raw).substr(0, magic.size()) != magic)
        return {UNREADABLE, UNREADABLE};
    Wire w{std::string_view(*raw).substr(magic.size())};
    std::string_view cipher, kdf, options;
    if (!w.str(cipher) || !w.str(kdf) || !w.str(options))
        return {UNREADABLE, UNREADABLE};
    OpensshCosts out;
    // libssh compares the names as C strings: "bcrypt\0x" is bcrypt.
    kdf = kdf.substr(0, kdf.find('\0'));
    const bool encrypted = kdf != "none";
    if (encrypted) {
        Wire o{options};
        std::string_view salt;
        std::uint32_t rounds = 0;
        if (kdf != "bcrypt" || !o.str(salt) || !o.u32(rounds))
            return {UNREADABLE, UNREADABLE};
        out.kdf = {Cost::Kind::Rounds, rounds};
    }
    std::uint32_t keys = 0;
    if (!w.u32(keys))
        return {out.kdf, UNREADABLE};
    for (std::uint32_t i = 0; i < keys; ++i) {
        std::string_view blob;
        if (!w.str(blob))
            return {out.kdf, UNREADABLE};
        Wire pub{blob};
        out.key = worse(out.key, ssh_key_cost(pub, 2, 4));
    }
    std::string_view priv;
    if (!w.str(priv))
        return {out.kdf, UNREADABLE};
    // Sealed, the private part's key type shows only after the rounds.
    if (encrypted)
        return {out.kdf, worse(out.key, sealed(priv.size()))};
    // The private part: two check numbers, then the key libssh loads.
    Wire pv{priv};
    std::uint32_t check1 = 0, check2 = 0;
    if (!pv.u32(check1) || !pv.u32(check2))
        return {out.kdf, UNREADABLE};
    out.key = worse(out.key, ssh_key_cost(pv, 6, 5));
    return out;
}

// ---- PEM: PKCS#8 and the classic RSA, DSA and EC forms --------------------

using Bytes = std::span<const std::uint8_t>;

// One DER element: tag and contents. BER's indefinite lengths and long tags
// are refused (OpenSSL may read them; then this refuses the key).
struct Der {
    Bytes in;
    bool next(std::uint8_t tag, Bytes& contents)
    {
        if (in.size() < 2 || in[0] != tag)
            return false;
        std::size_t len = in[1], head = 2;
        if (len & 0x80) {
            const std::size_t n = len & 0x7f;
            if (n == 0 || n > 4 || in.size() < 2 + n)
                return false;
            len = 0;
            for (std::size_t i = 0; i < n; ++i)
                len = (len << 8) | in[2 + i];
            head += n;
        }
        if (in.size() - head < len)
            return false;
        contents = in.subspan(head, len);
        in = in.subspan(head + len);
        return true;
    }
    bool next_any(std::uint8_t& tag, Bytes& contents)
    {
        if (in.empty() || (in[0] & 0x1f) == 0x1f)
            return false;
        tag = in[0];
        return next(tag, contents);
    }
};

constexpr std::uint8_t SEQUENCE = 0x30, INTEGER = 0x02, OCTETS = 0x04, OID = 0x06;

// A non-negative INTEGER; one beyond 64 bits reads as the largest value.
bool read_count(Der& der, std::uint64_t& v)
{
    Bytes c;
    if (!der.next(INTEGER, c) || c.empty() || (c[0] & 0x80))
        return false;
    while (c.size() > 1 && c[0] == 0)
        c = c.subspan(1);
    if (c.size() > 8) {
        v = UINT64_MAX;
        return true;
    }
    v = 0;
    for (const std::uint8_t b : c)
        v = (v << 8) | b;
    return true;
}

std::string_view as_text(Bytes b)
{
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The bits of the largest INTEGER in `der`, through nested SEQUENCEs (a
// key's numbers, RSA's extra primes among them); false when it does not
// parse. Other elements are passed over.
bool largest_integer(Bytes der, std::uint64_t& bits, int depth = 0)
{
    Der d{der};
    while (!d.in.empty()) {
        std::uint8_t tag = 0;
        Bytes c;
        if (!d.next_any(tag, c))
            return false;
        if (tag == INTEGER)
            bits = std::max(bits, magnitude_bits(as_text(c)));
        else if (tag == SEQUENCE && (depth >= 3 || !largest_integer(c, bits, depth + 1)))
            return false;
    }
    return true;
}

Cost numbers_cost(Cost::Kind kind, Bytes der)
{
    std::uint64_t bits = 0;
    return largest_integer(der, bits) ? Cost{kind, bits} : UNREADABLE;
}

bool is_oid(Bytes oid, std::initializer_list<std::uint8_t> want)
{
    return std::equal(oid.begin(), oid.end(), want.begin(), want.end());
}

// 1.2.840.113549.1.5 (PKCS#5) and 1.2.840.113549.1.12.1 (PKCS#12 PBE).
constexpr std::array<std::uint8_t, 8> PKCS5 = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05};
constexpr std::array<std::uint8_t, 9> PKCS12_PBE = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x01};

bool under(Bytes oid, std::span<const std::uint8_t> arc, std::initializer_list<int> last)
{
    return oid.size() == arc.size() + 1 && std::equal(arc.begin(), arc.end(), oid.begin()) &&
           std::find(last.begin(), last.end(), oid.back()) != last.end();
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The key-derivation cost of a PKCS#8 encryption scheme: PBES2 with PBKDF2
// or scrypt, or the PBES1 and PKCS#12 schemes (salt and iterations). Any
// other scheme is unreadable.
Cost pbe_cost(Bytes alg)
{
    Bytes oid, params;
    Der a{alg};
    if (!a.next(OID, oid) || !a.next(SEQUENCE, params))
        return UNREADABLE;
    Der p{params};
    Bytes salt;
    std::uint64_t iterations = 0;
    if (under(oid, PKCS5, {1, 3, 4, 6, 10, 11}) || under(oid, PKCS12_PBE, {1, 2, 3, 4, 5, 6})) {
        if (!p.next(OCTETS, salt) || !read_count(p, iterations))
            return UNREADABLE;
        return {Cost::Kind::Iterations, iterations};
    }
    if (!under(oid, PKCS5, {13}))
        return UNREADABLE;
    // PBES2: the key-derivation function, then the cipher.
    Bytes kdf, kdf_oid, kdf_params;
    if (!p.next(SEQUENCE, kdf))
        return UNREADABLE;
    Der k{kdf};
    if (!k.next(OID, kdf_oid) || !k.next(SEQUENCE, kdf_params))
        return UNREADABLE;
    Der kp{kdf_params};
    if (under(kdf_oid, PKCS5, {12})) {
        if (!kp.next(OCTETS, salt) || !read_count(kp, iterations))
            return UNREADABLE;
        return {Cost::Kind::Iterations, iterations};
    }
    // 1.3.6.1.4.1.11591.4.11: salt, N, r, p.
    if (is_oid(kdf_oid, {0x2b, 0x06, 0x01, 0x04, 0x01, 0xda, 0x47, 0x04, 0x0b})) {
        std::uint64_t n = 0, r = 0, par = 0;
        if (!kp.next(OCTETS, salt) || !read_count(kp, n) || !read_count(kp, r) || !read_count(kp, par))
            return UNREADABLE;
        return {Cost::Kind::Scrypt, saturating_mul(saturating_mul(n, r), par)};
    }
    return UNREADABLE;
}

// The cost of an EncryptedPrivateKeyInfo: its key derivation, and the size
// of the key sealed in it.
Cost pkcs8_cost(Bytes der_bytes)
{
    Der top{der_bytes};
    Bytes info, alg;
    if (!top.next(SEQUENCE, info))
        return UNREADABLE;
    Der in{info};
    Bytes data;
    if (!in.next(SEQUENCE, alg) || !in.next(OCTETS, data))
        return UNREADABLE;
    // The key type shows only after decryption: its size is bounded by the
    // sealed bytes alone.
    return worse(pbe_cost(alg), sealed(data.size()));
}

// 1.2.840.113549.1.1.1 rsaEncryption and .10 RSASSA-PSS, 1.2.840.10040.4.1
// DSA, 1.2.840.10045.2.1 EC, 1.3.101.112 Ed25519 and .113 Ed448.
constexpr std::array<std::uint8_t, 8> PKCS1 = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01};

// The size of a key of the algorithm `alg` (an AlgorithmIdentifier's
// contents) whose own DER is `key`. DSA's p, q and g are in the parameters.
// A type no SSH client signs with is refused: OpenSSL would work out the
// public value of a Diffie-Hellman key as it does of a DSA one.
Cost key_info_cost(Bytes alg, Bytes key)
{
    Der a{alg};
    Bytes oid;
    if (!a.next(OID, oid))
        return UNREADABLE;
    if (under(oid, PKCS1, {1, 10}))
        return numbers_cost(Cost::Kind::RsaBits, key);
    if (is_oid(oid, {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01}))
        return worse(numbers_cost(Cost::Kind::DsaBits, a.in), numbers_cost(Cost::Kind::DsaBits, key));
    if (is_oid(oid, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01}) || is_oid(oid, {0x2b, 0x65, 0x70}) ||
        is_oid(oid, {0x2b, 0x65, 0x71}))
        return {};
    return UNSUPPORTED;
}

// The size of the key in a PrivateKeyInfo (an unencrypted PKCS#8 key):
// version, algorithm and its parameters, then the key's own DER in an OCTET
// STRING.
Cost private_key_info_cost(Bytes der_bytes)
{
    Der top{der_bytes};
    Bytes info, version, alg, key;
    if (!top.next(SEQUENCE, info))
        return UNREADABLE;
    Der in{info};
    if (!in.next(INTEGER, version) || !in.next(SEQUENCE, alg) || !in.next(OCTETS, key))
        return UNREADABLE;
    return key_info_cost(alg, key);
}

// libssh hands OpenSSL the passphrase as a C string, which OpenSSL's PEM
// reader takes up to its buffer of 1024 bytes.
constexpr std::size_t PEM_PASSPHRASE_MAX = 1024;

// The size of the key sealed in an EncryptedPrivateKeyInfo, opened with
// `passphrase` (one key derivation, its cost bounded before). Only the
// PrivateKeyInfo is decoded, never the key itself: loading it is what costs.
// None when the passphrase does not open it: libssh then says so.
// Unreadable when OpenSSL does not read the container this reader took.
Cost opened_pkcs8_cost(Bytes der_bytes, const std::string& passphrase)
{
    const unsigned char* at = der_bytes.data();
    X509_SIG* sealed_info = d2i_X509_SIG(nullptr, &at, long(der_bytes.size()));
    if (!sealed_info) {
        ERR_clear_error();
        return UNREADABLE;
    }
    const std::size_t full = std::strlen(passphrase.c_str());
    PKCS8_PRIV_KEY_INFO* info = nullptr;
    for (const std::size_t len : {std::min(full, PEM_PASSPHRASE_MAX), full}) {
        info = PKCS8_decrypt(sealed_info, passphrase.c_str(), int(len));
        if (info || len == full)
            break;
    }
    X509_SIG_free(sealed_info);
    ERR_clear_error();
    if (!info)
        return {};
    const ASN1_OBJECT* oid = nullptr;
    const unsigned char* key = nullptr;
    int key_len = 0;
    const X509_ALGOR* alg = nullptr;
    Cost c = UNREADABLE;
    unsigned char* alg_der = nullptr;
    const int alg_len = PKCS8_pkey_get0(&oid, &key, &key_len, &alg, info) == 1 && key_len >= 0
                            ? i2d_X509_ALGOR(alg, &alg_der)
                            : -1;
    if (alg_len > 0) {
        Der a{Bytes(alg_der, std::size_t(alg_len))};
        Bytes alg_contents;
        if (a.next(SEQUENCE, alg_contents) && a.in.empty())
            c = key_info_cost(alg_contents, Bytes(key, std::size_t(key_len)));
    }
    OPENSSL_free(alg_der);
    // The decrypted key: wiped before it goes back to the heap.
    if (key_len > 0)
        OPENSSL_cleanse(const_cast<unsigned char*>(key), std::size_t(key_len));
    PKCS8_PRIV_KEY_INFO_free(info);
    return c;
}

constexpr std::string_view PEM_SUFFIX = " PRIVATE KEY-----";

// The cost of one PEM block of a private key, by its label. The classic
// RSA, DSA and EC forms may be sealed by headers ("Proc-Type: 4,ENCRYPTED",
// then "DEK-Info: ...", then an empty line), with a cheap key derivation;
// the key's size then shows only in its sealed length.
// With `passphrase`, the size of a key sealed in PKCS#8 as well, once the
// cheap costs of the block pass.
Cost pem_block_cost(std::string_view label, std::string_view body, const std::string* passphrase)
{
    const bool classic = label == "RSA" || label == "DSA" || label == "EC";
    if (!classic && label != "ENCRYPTED" && !label.empty())
        return UNSUPPORTED;
    bool encrypted = false;
    if (classic && body.substr(0, body.find('\n')).find(':') != std::string_view::npos) {
        bool proc_type = false;
        std::size_t at = 0;
        for (;;) {
            if (at >= body.size())
                return UNREADABLE;
            auto eol = body.find('\n', at);
            if (eol == std::string_view::npos)
                eol = body.size();
            std::string_view line = body.substr(at, eol - at);
            while (!line.empty() && is_space(line.back()))
                line.remove_suffix(1);
            at = eol + 1;
            if (line.empty())
                break;
            proc_type = proc_type || line == "Proc-Type: 4,ENCRYPTED";
        }
        if (!proc_type)
            return UNREADABLE;
        encrypted = true;
        body = body.substr(std::min(at, body.size()));
    }
    const auto der = decode_base64(body);
    if (!der)
        return UNREADABLE;
    const Bytes bytes(reinterpret_cast<const std::uint8_t*>(der->data()), der->size());
    if (encrypted)
        return sealed(bytes.size(), label == "DSA" ? SFTP_KEY_MAX_SEALED_DSA : SFTP_KEY_MAX_SEALED);
    if (label == "ENCRYPTED") {
        const Cost c = pkcs8_cost(bytes);
        if (!passphrase || c.kind == Cost::Kind::Unreadable || over_bound(c))
            return c;
        return worse(c, opened_pkcs8_cost(bytes, *passphrase));
    }
    if (label.empty())
        return private_key_info_cost(bytes);
    if (label == "RSA")
        return numbers_cost(Cost::Kind::RsaBits, bytes);
    if (label == "DSA")
        return numbers_cost(Cost::Kind::DsaBits, bytes);
    return {};  // EC: the curve bounds the work
}

// OpenSSL's PEM reader takes a BEGIN line at the start of a line (trailing
// spaces allowed) and passes over a block it cannot decode to the next one,
// so every block is read here, and any other mention of "PRIVATE KEY"
// (OpenSSH's markers aside) is refused. The cost of the first block over its
// bound, else none; `blocks` counts the private-key blocks.
Cost pem_blocks_cost(std::string_view text, const std::string* passphrase, std::size_t& blocks)
{
    blocks = 0;
    const std::size_t mentions =
        count(text, "PRIVATE KEY") - count(text, OPENSSH_BEGIN) - count(text, OPENSSH_END);
    if (mentions == 0)
        return {};
    const auto trimmed = [](std::string_view line) {
        while (!line.empty() && is_space(line.back()))
            line.remove_suffix(1);
        return line;
    };
    Cost first_over;
    std::size_t seen = 0;
    // A UTF-8 byte-order mark opening the text is skipped, as OpenSSL does.
    std::size_t at = text.starts_with("\xef\xbb\xbf") ? 3 : 0;
    while (at < text.size()) {
        auto eol = text.find('\n', at);
        if (eol == std::string_view::npos)
            eol = text.size();
        const std::string_view line = trimmed(text.substr(at, eol - at));
        at = eol + 1;
        if (!line.starts_with("-----BEGIN ") || !line.ends_with(PEM_SUFFIX) || line == OPENSSH_BEGIN)
            continue;
        // "PRIVATE KEY" alone, or a word before it.
        const std::string_view inner = line.substr(11);
        const std::string_view label =
            inner == PEM_SUFFIX.substr(1) ? std::string_view() : inner.substr(0, inner.size() - PEM_SUFFIX.size());
        const std::string end_line = "-----END " + std::string(line.substr(11));
        const std::size_t body = std::min(at, text.size());
        // The block ends at the first line opening with dashes, which must be
        // its own END line.
        std::size_t end = std::string_view::npos;
        for (std::size_t l = body; l < text.size();) {
            auto e = text.find('\n', l);
            if (e == std::string_view::npos)
                e = text.size();
            if (text.substr(l, 5) == "-----") {
                if (trimmed(text.substr(l, e - l)) == end_line)
                    end = l;
                at = e + 1;
                break;
            }
            l = e + 1;
        }
        if (end == std::string_view::npos)
            return UNREADABLE;
        seen += 2;
        ++blocks;
        const Cost c = pem_block_cost(label, text.substr(body, end - body), passphrase);
        if (c.kind == Cost::Kind::Unreadable)
            return c;
        if (over_bound(c) && first_over.kind == Cost::Kind::Free)
            first_over = c;
    }
    return seen == mentions ? first_over : UNREADABLE;
}

std::string count_text(std::uint64_t v)
{
    return v == UINT64_MAX ? std::string("más de 2^64") : std::to_string(v);
}

// ssh-keygen -p rewrites a PKCS#8 key as an OpenSSH one as well.
[[noreturn]] void refuse_cost(const std::string& path, const Cost& c)
{
    const std::string key = "La clave privada «" + path + "»";
    const std::string stuck = ": abrirla dejaría el programa parado demasiado tiempo.";
    const std::string fresh = " (por ejemplo: ssh-keygen -t ed25519).";
    switch (c.kind) {
    case Cost::Kind::RsaBits:
    case Cost::Kind::DsaBits: {
        const bool rsa = c.kind == Cost::Kind::RsaBits;
        const unsigned most = rsa ? SFTP_KEY_MAX_RSA_BITS : SFTP_KEY_MAX_DSA_BITS;
        throw UserError(key + " es una clave " + (rsa ? "RSA" : "DSA") + " de " + count_text(c.value) + " bits" +
                        stuck + " Usa una clave de " + std::to_string(most) + " bits como mucho o una clave nueva" +
                        fresh);
    }
    case Cost::Kind::Sealed:
        throw UserError(key + " cifrada ocupa " + count_text(c.value) + " bytes, más que cualquier clave admitida" +
                        stuck + " Usa una clave nueva" + fresh);
    case Cost::Kind::Unsupported:
        throw UserError(key + " no se puede abrir: no es una clave RSA, DSA, ECDSA ni Ed25519. Usa una clave nueva" +
                        fresh);
    default:
        break;
    }
    const std::string what = c.kind == Cost::Kind::Rounds       ? count_text(c.value) + " rondas"
                             : c.kind == Cost::Kind::Iterations ? count_text(c.value) + " iteraciones"
                                                                : "un coste scrypt de " + count_text(c.value);
    const std::string less = c.kind == Cost::Kind::Rounds       ? "con menos rondas"
                             : c.kind == Cost::Kind::Iterations ? "con menos iteraciones"
                                                                : "con un coste menor";
    throw UserError("La clave privada «" + path + "» está cifrada con " + what +
                    ": abrirla dejaría el programa parado demasiado tiempo. Vuelve a cifrarla " + less +
                    " (por ejemplo: ssh-keygen -p -a 100 -f " + path + ").");
}

}  // namespace

std::optional<std::uint32_t> openssh_key_rounds(std::string_view file_text)
{
    const Cost c = openssh_cost(file_text).kdf;
    if (c.kind != Cost::Kind::Rounds)
        return std::nullopt;
    return static_cast<std::uint32_t>(c.value);
}

KeyFileText::KeyFileText(std::string text) : text_(std::move(text))
{
    if (const auto nul = text_.find('\0'); nul != std::string::npos)
        text_.resize(nul);
}

KeyFileText::~KeyFileText()
{
    explicit_bzero(text_.data(), text_.size());
}

namespace {

void check_costs(const std::string& path, std::string_view text, const std::string* passphrase)
{
    const OpensshCosts ssh = openssh_cost(text);
    std::size_t pem_keys = 0;
    const Cost pem = pem_blocks_cost(text, passphrase, pem_keys);
    const std::initializer_list<Cost> costs = {ssh.kdf, ssh.key, pem};
    if (std::any_of(costs.begin(), costs.end(), [](const Cost& c) { return c.kind == Cost::Kind::Unreadable; }))
        throw UserError("La clave privada «" + path +
                        "» no se puede abrir: no se puede leer cuánto trabajo pide su cifrado (el archivo está dañado "
                        "o usa un cifrado no admitido).");
    for (const Cost& c : costs)
        if (over_bound(c))
            refuse_cost(path, c);
    // Which key libssh would load depends on the passphrase and on which
    // blocks decode; a single one is opened here, at most one derivation.
    if (pem_keys + (text.find(OPENSSH_BEGIN) != std::string_view::npos ? 1 : 0) > 1)
        throw UserError("El archivo de clave «" + path +
                        "» contiene más de una clave privada: deja en él solo la que quieras usar.");
}

}  // namespace

void check_key_text(const std::string& path, std::string_view text)
{
    check_costs(path, text, nullptr);
}

void check_opened_key_text(const std::string& path, std::string_view text, const std::string& passphrase)
{
    // Every cheap bound first, so that no derivation runs before all pass
    // and the text holds one key.
    check_costs(path, text, nullptr);
    check_costs(path, text, &passphrase);
}

KeyFileText read_checked_key_file(const std::string& path)
{
    const std::string what = "No se puede leer el archivo de clave «" + path + "»";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw UserError(what + ": " + io_read_failure_text(errno));
    // One byte more than the limit tells a file at the limit from a larger one.
    std::string bytes(SFTP_KEY_MAX_FILE + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            explicit_bzero(bytes.data(), got);
            throw UserError(what + ": " + io_read_failure_text(err));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > SFTP_KEY_MAX_FILE) {
        explicit_bzero(bytes.data(), got);
        throw UserError("El archivo de clave «" + path + "» ocupa más de " + std::to_string(SFTP_KEY_MAX_FILE / 1024) +
                        " KiB: no es una clave privada.");
    }
    bytes.resize(got);
    KeyFileText text(std::move(bytes));
    check_key_text(path, text.view());
    return text;
}

}  // namespace brennic::publishing
