#include "publishing/key_file_check.h"
#include "publishing/sftp_client.h"

#include "servers.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <map>
#include <vector>

using namespace brennic;
using namespace brennic::publishing;
using namespace brennic::testing;

namespace {

const std::string PASS = "frase";
const std::string SSH_BEGIN = "-----BEGIN OPENSSH PRIVATE KEY-----", SSH_END = "-----END OPENSSH PRIVATE KEY-----";
const std::string P8_BEGIN = "-----BEGIN ENCRYPTED PRIVATE KEY-----", P8_END = "-----END ENCRYPTED PRIVATE KEY-----";

std::string between(const std::string& text, const std::string& begin, const std::string& end)
{
    const auto a = text.find('\n', text.find(begin)) + 1;
    return text.substr(a, text.find(end) - a);
}

std::string decode(const std::string& body)
{
    return QByteArray::fromBase64(QByteArray::fromStdString(body)).toStdString();
}

std::string armour(const std::string& bytes, const std::string& begin_line, const std::string& end)
{
    const std::string b64 = QByteArray::fromStdString(bytes).toBase64().toStdString();
    std::string out = begin_line + "\n";
    for (std::size_t i = 0; i < b64.size(); i += 64)
        out += b64.substr(i, 64) + "\n";
    return out + end + "\n";
}

std::string u32(std::uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string sstr(const std::string& s)
{
    return u32(static_cast<std::uint32_t>(s.size())) + s;
}

// An OpenSSH key blob rebuilt with another KDF name and round count (the key
// itself stays encrypted with its real count).
std::string ssh_blob(const std::string& text, const std::string& kdf, std::uint32_t rounds)
{
    const std::string raw = decode(between(text, SSH_BEGIN, SSH_END));
    std::size_t at = 15;  // "openssh-key-v1\0"
    const auto next = [&] {
        const std::size_t n = (std::size_t(std::uint8_t(raw[at])) << 24) | (std::size_t(std::uint8_t(raw[at + 1])) << 16) |
                              (std::size_t(std::uint8_t(raw[at + 2])) << 8) | std::size_t(std::uint8_t(raw[at + 3]));
        const std::string s = raw.substr(at + 4, n);
        at += 4 + n;
        return s;
    };
    const std::string cipher = next();
    next();
    const std::string options = next();
    const std::string salt = options.substr(4, options.size() - 8);
    return raw.substr(0, 15) + sstr(cipher) + sstr(kdf) + sstr(sstr(salt) + u32(rounds)) + raw.substr(at);
}

std::string ssh_file(const std::string& blob, const std::string& glued = "")
{
    return armour(blob, SSH_BEGIN + glued, SSH_END);
}

// The DER of a PKCS#8 file with one run of bytes replaced in place.
std::string p8_patched(const std::string& text, const std::string& from, const std::string& to)
{
    std::string der = decode(between(text, P8_BEGIN, P8_END));
    const auto at = der.find(from);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(der.find(from, at + 1), std::string::npos);
    if (at != std::string::npos)
        der.replace(at, from.size(), to);
    return der;
}

std::string p8_file(const std::string& der, const std::string& glued = "")
{
    return armour(der, P8_BEGIN + glued, P8_END);
}

// A DER element; lengths in the long form where needed.
std::string der(std::uint8_t tag, const std::string& content)
{
    std::string len;
    if (content.size() < 0x80) {
        len = std::string(1, char(content.size()));
    } else {
        for (std::size_t n = content.size(); n > 0; n >>= 8)
            len.insert(len.begin(), char(n & 0xff));
        len.insert(len.begin(), char(0x80 | len.size()));
    }
    return std::string(1, char(tag)) + len + content;
}

// A positive number of exactly `bits` bits, big-endian, with the leading
// zero byte DER and SSH want when its top bit is set.
std::string number(unsigned bits)
{
    std::string m((bits + 7) / 8, '\x5a');
    m[0] = char(1u << ((bits - 1) % 8));
    return (std::uint8_t(m[0]) & 0x80) ? std::string(1, '\0') + m : m;
}

std::string der_int(unsigned bits)
{
    return der(0x02, number(bits));
}

std::string der_ints(std::initializer_list<unsigned> bits)
{
    std::string out = der(0x02, std::string(1, '\0'));  // version 0
    for (const unsigned b : bits)
        out += der_int(b);
    return out;
}

const std::string OID_RSA("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9), OID_DSA("\x2a\x86\x48\xce\x38\x04\x01", 7),
    OID_DH("\x2a\x86\x48\x86\xf7\x0d\x01\x03\x01", 9);

// An unencrypted PKCS#8 key: RSA's numbers, or DSA's p, q, g and x.
std::string p8_rsa(unsigned n_bits)
{
    return der(0x30, der(0x02, std::string(1, '\0')) + der(0x30, der(0x06, OID_RSA) + std::string("\x05\x00", 2)) +
                         der(0x04, der(0x30, der_ints({n_bits, 17, n_bits, n_bits / 2, n_bits / 2, n_bits / 2,
                                                       n_bits / 2, n_bits / 2}))));
}

std::string p8_dsa(unsigned p_bits, unsigned x_bits, const std::string& oid = OID_DSA)
{
    return der(0x30, der(0x02, std::string(1, '\0')) +
                         der(0x30, der(0x06, oid) + der(0x30, der_int(p_bits) + der_int(256) + der_int(p_bits - 8))) +
                         der(0x04, der_int(x_bits)));
}

std::string pem(const std::string& label, const std::string& bytes, const std::string& headers = "")
{
    std::string text = armour(bytes, "-----BEGIN " + label + "-----", "-----END " + label + "-----");
    return headers.empty() ? text : text.insert(text.find('\n') + 1, headers + "\n");
}

std::string mpint(unsigned bits)
{
    return sstr(number(bits));
}

// An unencrypted OpenSSH key file with the numbers of an RSA or DSA key of
// the given size (not a working key: the check reads sizes only).
std::string ssh_plain(const std::string& type, unsigned bits)
{
    const bool rsa = type == "ssh-rsa";
    const std::string pub = sstr(type) + (rsa ? mpint(17) + mpint(bits) : mpint(bits) + mpint(256) + mpint(bits - 8) +
                                                                              mpint(bits - 8));
    const std::string fields = rsa ? mpint(bits) + mpint(17) + mpint(bits) + mpint(bits / 2) + mpint(bits / 2) +
                                         mpint(bits / 2)
                                   : mpint(bits) + mpint(256) + mpint(bits - 8) + mpint(bits - 8) + mpint(256);
    std::string priv = u32(7) + u32(7) + sstr(type) + fields + sstr("t");
    for (char pad = 1; priv.size() % 8 != 0; ++pad)
        priv += pad;
    return ssh_file(std::string("openssh-key-v1\0", 15) + sstr("none") + sstr("none") + sstr("") + u32(1) + sstr(pub) +
                    sstr(priv));
}

// An encrypted OpenSSH key blob with its sealed private part replaced by
// `sealed` bytes.
std::string ssh_sealed(const std::string& text, std::size_t sealed)
{
    const std::string raw = decode(between(text, SSH_BEGIN, SSH_END));
    std::size_t at = 15;
    const auto next = [&] {
        const std::size_t n = (std::size_t(std::uint8_t(raw[at])) << 24) | (std::size_t(std::uint8_t(raw[at + 1])) << 16) |
                              (std::size_t(std::uint8_t(raw[at + 2])) << 8) | std::size_t(std::uint8_t(raw[at + 3]));
        at += 4 + n;
    };
    next(), next(), next();  // cipher, KDF, KDF options
    at += 4;                 // number of keys: one
    next();                  // the public key
    return raw.substr(0, at) + sstr(std::string(sealed, 'x'));
}

// The DER of an encrypted PKCS#8 file with its sealed bytes replaced by
// `sealed` bytes.
std::string p8_sealed(const std::string& text, std::size_t sealed)
{
    const std::string d = decode(between(text, P8_BEGIN, P8_END));
    const auto skip_head = [&](std::size_t at) {
        const std::uint8_t l = std::uint8_t(d[at + 1]);
        return at + 2 + ((l & 0x80) ? (l & 0x7f) : 0);
    };
    const std::size_t alg = skip_head(0), alg_body = skip_head(alg);
    const std::size_t alg_len = std::uint8_t(d[alg + 1]) & 0x80 ? [&] {
        std::size_t n = 0;
        for (std::size_t i = alg + 2; i < alg_body; ++i)
            n = (n << 8) | std::uint8_t(d[i]);
        return n;
    }()
                                                                 : std::uint8_t(d[alg + 1]);
    return der(0x30, d.substr(alg, alg_body - alg + alg_len) + der(0x04, std::string(sealed, 'x')));
}

// An unencrypted PKCS#8 key (its DER) sealed as openssl pkcs8 -topk8 -v2
// aes-256-cbc seals it, without loading the key (which the tool would do,
// and which costs minutes for the crafted ones).
std::string p8_seal(const std::string& info, const std::string& pass = PASS)
{
    const auto* at = reinterpret_cast<const unsigned char*>(info.data());
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, long(info.size()));
    X509_SIG* sealed =
        p8 ? PKCS8_encrypt(-1, EVP_aes_256_cbc(), pass.c_str(), int(pass.size()), nullptr, 0, 2048, p8) : nullptr;
    unsigned char* out = nullptr;
    const int len = sealed ? i2d_X509_SIG(sealed, &out) : 0;
    EXPECT_GT(len, 0);
    const std::string der_bytes = len > 0 ? std::string(reinterpret_cast<const char*>(out), std::size_t(len)) : "";
    OPENSSL_free(out);
    X509_SIG_free(sealed);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return p8_file(der_bytes);
}

const std::string SEALED_HEADERS = "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n";

// Key files generated once for the tests of this file.
class Keys {
public:
    static Keys& shared()
    {
        static Keys keys;
        return keys;
    }
    const std::string& folder() const { return tmp_.path(); }

    // The file made by `command`, in which {} stands for its path.
    const std::string& make(const std::string& name, const std::string& command)
    {
        auto [it, fresh] = made_.try_emplace(name);
        if (fresh) {
            const std::string path = tmp_.path() + "/" + name;
            std::string cmd = command;
            for (auto at = cmd.find("{}"); at != std::string::npos; at = cmd.find("{}"))
                cmd.replace(at, 2, "'" + path + "'");
            EXPECT_TRUE(run(cmd + " >/dev/null 2>&1")) << cmd;
            it->second = read_text(path);
        }
        return it->second;
    }

private:
    TempFolder tmp_;
    std::map<std::string, std::string> made_;
};

// An unencrypted P-256 key in PKCS#8.
const std::string& ec_plain()
{
    return Keys::shared().make("ec-plain.pem", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out {}");
}

std::string openssl_p8(const std::string& name, const std::string& options)
{
    Keys& k = Keys::shared();
    const std::string plain = k.folder() + "/ec-plain.pem";
    ec_plain();
    return k.make(name, "openssl pkcs8 -topk8 -in '" + plain + "' " + options + " -passout pass:" + PASS + " -out {}");
}

}  // namespace

// What users have: every kind of key ssh-keygen and openssl write by
// default, and PKCS#8 counts up to the bound, still loads.
TEST(KeyFileCheck, RealKeys_StillLoad)
{
    struct Case {
        std::string name, command;
        bool encrypted;
    };
    const std::string with = "-N " + PASS + " -C t -f {}", without = "-N '' -C t -f {}";
    const std::vector<Case> cases = {
        {"ed25519", "ssh-keygen -q -t ed25519 " + without, false},
        {"ed25519-enc", "ssh-keygen -q -t ed25519 " + with, true},
        {"ed25519-a100", "ssh-keygen -q -t ed25519 -a 100 " + with, true},
        {"rsa-enc", "ssh-keygen -q -t rsa -b 2048 " + with, true},
        {"ecdsa-enc", "ssh-keygen -q -t ecdsa " + with, true},
        {"rsa-pem-enc", "ssh-keygen -q -t rsa -b 2048 -m PEM " + with, true},
        {"ecdsa-pkcs8", "ssh-keygen -q -t ecdsa -m PKCS8 " + without, false},
        {"ecdsa-pkcs8-enc", "ssh-keygen -q -t ecdsa -m PKCS8 " + with, true},
        {"rsa4096-enc", "ssh-keygen -q -t rsa -b 4096 " + with, true},
        {"rsa-pem", "ssh-keygen -q -t rsa -b 2048 -m PEM " + without, false},
        {"rsa-pkcs8", "ssh-keygen -q -t rsa -b 2048 -m PKCS8 " + without, false},
        {"rsa-pkcs8-enc", "ssh-keygen -q -t rsa -b 2048 -m PKCS8 " + with, true},
        {"ecdsa-pem", "ssh-keygen -q -t ecdsa -m PEM " + without, false},
        {"dsa", "ssh-keygen -q -t dsa " + without, false},
        {"dsa-pem-enc", "ssh-keygen -q -t dsa -m PEM " + with, true},
        {"dsa-pkcs8", "ssh-keygen -q -t dsa -m PKCS8 " + without, false},
        {"dsa-pkcs8-enc", "ssh-keygen -q -t dsa -m PKCS8 " + with, true},
        {"rsa4096-pkcs8-enc", "ssh-keygen -q -t rsa -b 4096 -m PKCS8 " + with, true},
        {"ed25519-pkcs8-enc", "openssl genpkey -algorithm ED25519 -aes-256-cbc -pass pass:" + PASS + " -out {}", true},
        // One private key beside blocks that are none: its certificate or
        // public key, curve parameters, the public line, comments, CR LF
        // (written through tee: the output of the last command is dropped).
        {"pem-certificate", "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=t "
                            "-keyout {}.key -out {}.crt && cat {}.key {}.crt | tee {}", false},
        {"certificate-pem-crlf", "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -keyout {}.key -out {}.crt "
                                 "&& cat {}.crt {}.key | sed 's/$/\r/' | tee {}", false},
        {"pkcs8-enc-certificate", "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj /CN=t "
                                  "-passout pass:" + PASS + " -keyout {}.key -out {}.crt && cat {}.key {}.crt | tee {}",
         true},
        {"pem-public-key", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out {}.key && "
                           "openssl pkey -in {}.key -pubout -out {}.pub && cat {}.key {}.pub | tee {}", false},
        {"ec-parameters", "openssl ecparam -genkey -name prime256v1 -out {}", false},
        {"openssh-public-line", "ssh-keygen -q -t ed25519 " + with + " && cat {}.pub | tee -a {}", true},
        {"pem-comments", "ssh-keygen -q -t ecdsa -m PEM -N '' -C t -f {}.key && "
                         "{ printf '# server key\\n\\n'; cat {}.key; printf '\\n\\n'; } | tee {}", false},
    };
    Keys& k = Keys::shared();
    std::vector<std::pair<std::string, bool>> files;
    for (const Case& c : cases) {
        k.make(c.name, c.command);
        files.emplace_back(c.name, c.encrypted);
    }
    // openssl's own defaults (PBKDF2 2048, scrypt 16384·8·1, PKCS#12 PBE
    // 2048), common larger counts, and the bound itself.
    for (const auto& [name, options] : std::vector<std::pair<std::string, std::string>>{
             {"p8-2048", "-v2 aes-256-cbc"},
             {"p8-100000", "-v2 aes-256-cbc -iter 100000"},
             {"p8-sha512", "-v2 aes-128-cbc -v2prf hmacWithSHA512 -iter 210000"},
             {"p8-bound", "-v2 aes-256-cbc -iter " + std::to_string(SFTP_KEY_MAX_ITERATIONS)},
             {"p8-scrypt", "-scrypt"},
             {"p8-pbe-sha1-3des", "-v1 PBE-SHA1-3DES"},
         }) {
        openssl_p8(name, options);
        files.emplace_back(name, true);
    }
    // As a Windows editor saves it.
    write_text(k.folder() + "/p8-bom", "\xef\xbb\xbf" + openssl_p8("p8-2048", "-v2 aes-256-cbc"));
    files.emplace_back("p8-bom", true);
    for (const auto& [name, encrypted] : files) {
        const std::string path = k.folder() + "/" + name;
        try {
            if (encrypted) {
                EXPECT_THROW(sftp_load_key(path), PassphraseRequired) << name;
                EXPECT_TRUE(sftp_load_key(path, PASS).get()) << name;
            } else {
                EXPECT_TRUE(sftp_load_key(path).get()) << name;
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << name << ": " << e.what();
        }
    }
}

// Files built so that a check reading them otherwise than libssh does would
// let a count of months through. Each is refused before the passphrase is
// used; had the check been bypassed, the load without passphrase would ask
// for one instead, so a broken check fails here without hanging.
TEST(KeyFileCheck, HostileKeys_RefusedBeforeAnyDerivation)
{
    Keys& k = Keys::shared();
    const std::string light = k.make("ssh-light", "ssh-keygen -q -t ed25519 -a 3 -N " + PASS + " -C t -f {}");
    const std::string heavy_blob = ssh_blob(light, "bcrypt", 0x80000000u);
    const std::string heavy = ssh_file(heavy_blob);

    const std::string int65536("\x02\x03\x01\x00\x00", 5), int8388607("\x02\x03\x7f\xff\xff", 5);
    const std::string pbkdf2 = p8_patched(openssl_p8("p8-65536", "-v2 aes-256-cbc -iter 65536"), int65536, int8388607);
    const std::string pbe12 = p8_patched(openssl_p8("pbe-65536", "-v1 PBE-SHA1-3DES -iter 65536"), int65536, int8388607);
    // N 16384, r 8, p 1 → p 127.
    const std::string scrypt = p8_patched(openssl_p8("p8-scrypt", "-scrypt"), std::string("\x02\x02\x40\x00\x02\x01\x08\x02\x01\x01", 10),
                                          std::string("\x02\x02\x40\x00\x02\x01\x08\x02\x01\x7f", 10));
    // PBES2's object identifier 1.2.840.113549.1.5.13 turned into .14.
    const std::string unknown = p8_patched(openssl_p8("p8-2048", "-v2 aes-256-cbc"),
                                           std::string("\x2a\x86\x48\x86\xf7\x0d\x01\x05\x0d", 9),
                                           std::string("\x2a\x86\x48\x86\xf7\x0d\x01\x05\x0e", 9));

    const std::string rounds = "2147483648 rondas", iterations = "8388607 iteraciones",
                      unreadable = "no se puede leer cuánto trabajo pide su cifrado", size = "ocupa más de 256 KiB",
                      two_keys = "contiene más de una clave privada: deja en él solo la que quieras usar.";
    const std::string sealed_p8 = openssl_p8("p8-2048", "-v2 aes-256-cbc");
    const std::string& plain_pem = ec_plain();
    const std::string pad(300 * 1024, ' ');
    struct Case {
        std::string name, text, expected;
    };
    const std::vector<Case> cases = {
        {"openssh", heavy, rounds},
        {"just past the round bound", ssh_file(ssh_blob(light, "bcrypt", SFTP_KEY_MAX_ROUNDS + 1)),
         std::to_string(SFTP_KEY_MAX_ROUNDS + 1) + " rondas"},
        {"char glued to BEGIN", ssh_file(heavy_blob, "X"), rounds},
        {"base64 glued to BEGIN", ssh_file(heavy_blob, "AAAA"), rounds},
        {"text before", "hola\n" + heavy, rounds},
        {"KDF name with NUL", ssh_file(ssh_blob(light, std::string("bcrypt\0x", 8), 0x80000000u)), rounds},
        {"padded after, past the bound", heavy + pad, size},
        {"padded before, past the bound", pad + heavy, size},
        {"two BEGIN markers", ssh_file(ssh_blob(light, "bcrypt", 3)) + heavy, unreadable},
        {"unknown KDF", ssh_file(ssh_blob(light, "bcrypx", 0x80000000u)), unreadable},
        {"header cut short", ssh_file(decode(between(light, SSH_BEGIN, SSH_END)).substr(0, 40)), unreadable},
        {"PBKDF2", p8_file(pbkdf2), iterations},
        {"PKCS#12 PBE", p8_file(pbe12), iterations},
        {"scrypt", p8_file(scrypt), "un coste scrypt de 16646144"},
        {"text before, spaces after BEGIN", "hola\n" + p8_file(pbkdf2, "  "), iterations},
        {"CRLF", [&] {
             std::string t;
             for (const char c : p8_file(pbkdf2))
                 t += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return t;
         }(),
         iterations},
        // OpenSSL tries the next block when one fails.
        {"damaged block first", P8_BEGIN + "\nAAAA\n" + P8_END + "\n" + p8_file(pbkdf2), unreadable},
        {"other block first", "-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n" + p8_file(pbkdf2), iterations},
        {"unknown scheme", p8_file(unknown), unreadable},
        {"PKCS#8 beside an OpenSSH key", light + p8_file(pbkdf2), iterations},
        {"byte-order mark before", "\xef\xbb\xbf" + p8_file(pbkdf2), iterations},
        // Keys whose loading costs by their size, in every form.
        {"PKCS#8 DSA, 32768-bit p", pem("PRIVATE KEY", p8_dsa(32768, 256)), "clave DSA de 32768 bits"},
        {"PKCS#8 DSA, p past the bound", pem("PRIVATE KEY", p8_dsa(SFTP_KEY_MAX_DSA_BITS + 1, 256)),
         "clave DSA de 3073 bits"},
        {"PKCS#8 DSA, x larger than p", pem("PRIVATE KEY", p8_dsa(1024, 4096)), "clave DSA de 4096 bits"},
        {"classic DSA, 4096-bit p", pem("DSA PRIVATE KEY", der(0x30, der_ints({4096, 256, 4088, 4088, 256}))),
         "clave DSA de 4096 bits"},
        {"OpenSSH DSA, 4096-bit p", ssh_plain("ssh-dss", 4096), "clave DSA de 4096 bits"},
        {"PKCS#8 RSA past the bound", pem("PRIVATE KEY", p8_rsa(SFTP_KEY_MAX_RSA_BITS + 8)), "clave RSA de 16392 bits"},
        {"classic RSA past the bound",
         pem("RSA PRIVATE KEY", der(0x30, der_ints({16392, 17, 16392, 8196, 8196, 8196, 8196, 8196}))),
         "clave RSA de 16392 bits"},
        {"OpenSSH RSA past the bound", ssh_plain("ssh-rsa", 16392), "clave RSA de 16392 bits"},
        {"PKCS#8 Diffie-Hellman key", pem("PRIVATE KEY", p8_dsa(1024, 256, OID_DH)), "no es una clave RSA, DSA"},
        {"unknown key label", pem("DH PRIVATE KEY", "\x30\x00"), "no es una clave RSA, DSA"},
        // Sealed keys: only their encrypted size can be read.
        {"OpenSSH sealed, too large", ssh_file(ssh_sealed(light, SFTP_KEY_MAX_SEALED + 8)), "ocupa 10248 bytes"},
        {"PKCS#8 sealed, too large", p8_file(p8_sealed(openssl_p8("p8-2048", "-v2 aes-256-cbc"), 12288)),
         "ocupa 12288 bytes"},
        {"classic RSA sealed, too large", pem("RSA PRIVATE KEY", std::string(12288, 'x'), SEALED_HEADERS),
         "ocupa 12288 bytes"},
        {"classic DSA sealed, too large", pem("DSA PRIVATE KEY", std::string(3072, 'x'), SEALED_HEADERS),
         "ocupa 3072 bytes"},
        {"classic headers without Proc-Type", pem("RSA PRIVATE KEY", der(0x30, der_ints({2048})), "Comment: x\n"),
         unreadable},
        {"key label mentioned outside a block", "RSA PRIVATE KEY\n" + p8_file(pbkdf2), unreadable},
        // Which of several keys libssh loads depends on the passphrase: the
        // check would open each, one derivation apiece.
        {"two sealed PKCS#8 keys", sealed_p8 + sealed_p8, two_keys},
        {"sealed PKCS#8 key, then an unencrypted one", sealed_p8 + plain_pem, two_keys},
        {"unencrypted PKCS#8 key, then a sealed one", plain_pem + sealed_p8, two_keys},
        {"OpenSSH key beside a PEM key", light + plain_pem, two_keys},
    };
    for (const Case& c : cases) {
        const std::string path = k.folder() + "/hostile";
        write_text(path, c.text);
        bool refused = false;
        for (const auto& pass : {std::optional<std::string>(), std::optional<std::string>(PASS)}) {
            if (pass && !refused)
                break;  // the derivation would run for months
            try {
                sftp_load_key(path, pass);
                ADD_FAILURE() << c.name << ": loaded";
            } catch (const PassphraseRequired&) {
                ADD_FAILURE() << c.name << ": reached libssh";
            } catch (const UserError& e) {
                refused = std::string(e.what()).find(c.expected) != std::string::npos;
                EXPECT_TRUE(refused) << c.name << ": " << e.what();
                EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << c.name << ": " << e.what();
            }
        }
    }
}

// A key sealed in PKCS#8 shows its type and size only once opened: the
// passphrase opens it before libssh loads it, and an outsized key is
// refused as an unencrypted one is. A wrong passphrase gets the sentence it
// always got.
TEST(KeyFileCheck, OutsizedKeysSealedInPkcs8_RefusedOnceOpened)
{
    Keys& k = Keys::shared();
    // g of 2 bits, so that the largest p and x fit the sealed-size bound.
    const std::string filling =
        der(0x30, der(0x02, std::string(1, '\0')) +
                      der(0x30, der(0x06, OID_DSA) + der(0x30, der_int(53000) + der_int(256) + der_int(2))) +
                      der(0x04, der_int(27000)));
    struct Case {
        std::string name, info, expected;
    };
    const std::vector<Case> cases = {
        {"DSA filling the sealed bound", filling, "clave DSA de 53000 bits"},
        {"DSA, 4096-bit p", p8_dsa(4096, 256), "clave DSA de 4096 bits"},
        {"DSA, x larger than p", p8_dsa(1024, 4096), "clave DSA de 4096 bits"},
        {"RSA past the bound", p8_rsa(SFTP_KEY_MAX_RSA_BITS + 8), "clave RSA de 16392 bits"},
        {"Diffie-Hellman key", p8_dsa(1024, 256, OID_DH), "no es una clave RSA, DSA"},
    };
    const std::string path = k.folder() + "/sealed-hostile";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = p8_seal(c.info);
        ASSERT_NO_THROW(check_key_text("clave", text));  // nothing to read before the passphrase
        write_text(path, text);
        EXPECT_THROW(sftp_load_key(path), PassphraseRequired);
        try {
            sftp_load_key(path, PASS);
            ADD_FAILURE() << "loaded";
        } catch (const UserError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.expected), std::string::npos) << what;
            EXPECT_NE(what.find(path), std::string::npos) << what;
        }
        try {
            sftp_load_key(path, PASS + "x");
            ADD_FAILURE() << "loaded with a wrong passphrase";
        } catch (const UserError& e) {
            EXPECT_NE(std::string(e.what()).find("la frase de paso no es correcta"), std::string::npos) << e.what();
        }
    }
    // At the bounds, the opened keys pass.
    for (const std::string& info : {p8_dsa(SFTP_KEY_MAX_DSA_BITS, 256), p8_rsa(SFTP_KEY_MAX_RSA_BITS)})
        EXPECT_NO_THROW(check_opened_key_text("clave", p8_seal(info), PASS));
}

// The size bounds themselves pass the check (generating a 16384-bit key
// takes minutes, so their sizes are crafted).
TEST(KeyFileCheck, KeysAtTheSizeBounds_PassTheCheck)
{
    Keys& k = Keys::shared();
    const std::string light = k.make("ssh-light", "ssh-keygen -q -t ed25519 -a 3 -N " + PASS + " -C t -f {}");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"PKCS#8 RSA", pem("PRIVATE KEY", p8_rsa(SFTP_KEY_MAX_RSA_BITS))},
        {"classic RSA", pem("RSA PRIVATE KEY", der(0x30, der_ints({16384, 17, 16384, 8192, 8192, 8192, 8192, 8192})))},
        {"OpenSSH RSA", ssh_plain("ssh-rsa", SFTP_KEY_MAX_RSA_BITS)},
        {"PKCS#8 DSA", pem("PRIVATE KEY", p8_dsa(SFTP_KEY_MAX_DSA_BITS, 256))},
        {"OpenSSH DSA", ssh_plain("ssh-dss", SFTP_KEY_MAX_DSA_BITS)},
        {"OpenSSH sealed", ssh_file(ssh_sealed(light, SFTP_KEY_MAX_SEALED))},
        {"PKCS#8 sealed", p8_file(p8_sealed(openssl_p8("p8-2048", "-v2 aes-256-cbc"), SFTP_KEY_MAX_SEALED))},
        {"classic DSA sealed", pem("DSA PRIVATE KEY", std::string(SFTP_KEY_MAX_SEALED_DSA, 'x'), SEALED_HEADERS)},
    };
    for (const auto& [name, text] : cases)
        EXPECT_NO_THROW(check_key_text("clave", text)) << name;
}

// The work bounds themselves, as figures: 400 bcrypt rounds (about 3.6 s in
// libssh), 600 000 PBKDF2 iterations and scrypt work 2^21 (each derived up
// to three times) pass, a little more is refused.
TEST(KeyFileCheck, WorkAtTheBounds_PassesOneMoreRefused)
{
    Keys& k = Keys::shared();
    const std::string light = k.make("ssh-light", "ssh-keygen -q -t ed25519 -a 3 -N " + PASS + " -C t -f {}");
    const std::string p8 = openssl_p8("p8-65536", "-v2 aes-256-cbc -iter 65536");
    const auto iterations = [&](const std::string& count) {
        return p8_file(p8_patched(p8, std::string("\x02\x03\x01\x00\x00", 5), std::string("\x02\x03", 2) + count));
    };
    // N 16384, r 8 and p 1 made p 16 or 17.
    const std::string p8_scrypt = openssl_p8("p8-scrypt", "-scrypt");
    const auto scrypt = [&](char p) {
        return p8_file(p8_patched(p8_scrypt, std::string("\x02\x02\x40\x00\x02\x01\x08\x02\x01\x01", 10),
                                  std::string("\x02\x02\x40\x00\x02\x01\x08\x02\x01", 9) + p));
    };
    EXPECT_NO_THROW(check_key_text("clave", ssh_file(ssh_blob(light, "bcrypt", 400))));
    EXPECT_NO_THROW(check_key_text("clave", iterations(std::string("\x09\x27\xc0", 3))));  // 600000
    EXPECT_NO_THROW(check_key_text("clave", scrypt(16)));
    const std::vector<std::pair<std::string, std::string>> over = {
        {ssh_file(ssh_blob(light, "bcrypt", 401)), "cifrada con 401 rondas"},
        {iterations(std::string("\x09\x27\xc1", 3)), "cifrada con 600001 iteraciones"},
        {scrypt(17), "cifrada con un coste scrypt de 2228224"},
    };
    for (const auto& [text, expected] : over) {
        try {
            check_key_text("clave", text);
            ADD_FAILURE() << expected << ": passed";
        } catch (const UserError& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
    }
}

TEST(KeyFileCheck, FileThatCannotBeRead_NamesTheReadingCause)
{
    // A missing key or a folder in its place: about the file, never a
    // folder to write in.
    const std::string folder = ::testing::TempDir();
    const struct {
        std::string path;
        std::string cause;
    } cases[] = {
        {folder + "/no_such_key", "El archivo no existe."},
        {folder, "Es una carpeta, no un archivo."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            (void)read_checked_key_file(c.path);
            ADD_FAILURE() << "read";
        } catch (const UserError& e) {
            EXPECT_EQ(std::string(e.what()), "No se puede leer el archivo de clave «" + c.path + "»: " + c.cause);
        }
    }
}
