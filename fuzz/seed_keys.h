#pragma once
// Throwaway keys made once for the seeds of fuzz_key_file (passphrase
// "frase" where encrypted); nobody's key, never used to log in anywhere.
#include <string_view>
#include <utility>

namespace brennic::fuzz {

inline constexpr std::pair<std::string_view, std::string_view> SEED_KEYS[] = {
    // ssh-keygen -t ed25519, no passphrase
    {"ed25519", R"(-----BEGIN OPENSSH PRIVATE KEY-----
b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW
QyNTUxOQAAACB35kZuLjMx7g8N6DCNXs3cfmsMYMIytXcDW9UxJagNPQAAAIjbuA/e27gP
3gAAAAtzc2gtZWQyNTUxOQAAACB35kZuLjMx7g8N6DCNXs3cfmsMYMIytXcDW9UxJagNPQ
AAAECMTbFvH1/vOm43Vqyq+3wZbTaOELJsiTSvzoT1OdoX13fmRm4uMzHuDw3oMI1ezdx+
awxgwjK1dwNb1TElqA09AAAAAXQBAgME
-----END OPENSSH PRIVATE KEY-----
)"},
    // ssh-keygen -t ed25519 -a 16
    {"ed25519_bcrypt16", R"(-----BEGIN OPENSSH PRIVATE KEY-----
b3BlbnNzaC1rZXktdjEAAAAACmFlczI1Ni1jdHIAAAAGYmNyeXB0AAAAGAAAABCJHZ6wy8
SR0EeT1/k0MBvQAAAAEAAAAAEAAAAzAAAAC3NzaC1lZDI1NTE5AAAAIER5yVYldwxr0fj5
2z6nyG7Iq9wiSfFY/ZdERrV9jqXqAAAAkC1DyDeeMuzEpr1hqpLUKLzU5b0KFM0mLCmYPq
fbiZnFl64s16QliGIi2H2p6ui1l2uklnGMPH1QReE9zZR99sAYJ8vsBob03T/57XbYgFo/
vBzYgccE9L+Jx9z3YOqoqvhj/YqlJm6pKdqpbu9GAu1nseOko/mw4bb6ADLyM0o3jqbhNO
6eEfdInNRVncoQjA==
-----END OPENSSH PRIVATE KEY-----
)"},
    // ssh-keygen -t ecdsa -m PEM (traditional PEM encryption)
    {"ecdsa_pem", R"(-----BEGIN EC PRIVATE KEY-----
Proc-Type: 4,ENCRYPTED
DEK-Info: AES-128-CBC,B95B7CC5B32BE61D12973DC857C0D21A

Lfis3pbG8Dig+tKQJ0Bl5+RR0+muIicIv64WAej0S+QEIDrU0tiZJk8EEHNV6qkH
qpcQRgVPITH1JliV7sXp2voRqkFKbRtGifxI9E3vZ5Afs+6fkHlPvoKxmUf3NTWG
ZSfWJmCmQIj6DhM1mkQbFdy5aT1m/kpFbUWOUpU7lrs=
-----END EC PRIVATE KEY-----
)"},
    // openssl pkcs8 -topk8 -v2 aes-256-cbc
    {"pkcs8_pbkdf2", R"(-----BEGIN ENCRYPTED PRIVATE KEY-----
MIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAhGJigT+NvtcQICCAAw
DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEMALRfI+6dSKW8OxnF2Jqb4EgZA+
7zC6N8suVboZ1iMB/Ve+9AihCzDF9UOSD1zryb1kF+qoJEfx0zPghl3zIxqeU7+v
HotdBOohSGK6Yw3jfwwp9tWOqppUIUQSMTk8sX2RBbsa6YSxuixvJlBin5UMpeXZ
ENPIxaw/iJvuXKORt2/etyhUeWHxZDNjA8K3C0zIzBNleKs4Tgrj3esplu5a3GE=
-----END ENCRYPTED PRIVATE KEY-----
)"},
    // openssl pkcs8 -topk8 -scrypt
    {"pkcs8_scrypt", R"(-----BEGIN ENCRYPTED PRIVATE KEY-----
MIHkME8GCSqGSIb3DQEFDTBCMCEGCSsGAQQB2kcECzAUBAhcR/t5laIPyQICQAAC
AQgCAQEwHQYJYIZIAWUDBAEqBBDNiPUxuqbWaZgoXoya3218BIGQMhdJSUAz38BB
9CeWzLUCOI1GEMdciSRORlhRuVvXfSTPCB0hNAfDORoWgJ5P2/NYXkIFWbd264mD
qjDsd+/2IdSOiY+FuP8FjkbSW06NJyTECaNQb3wtl8llnUZDpQtC0IiWHjWYFfS0
Fp1TeuySzZ93hR10YmBUY2QbwlKw7yp78X1979OsJvJIZ4BTsxao
-----END ENCRYPTED PRIVATE KEY-----
)"},
    // openssl pkcs8 -topk8 -v1 PBE-SHA1-3DES
    {"pkcs8_pbe_sha1_3des", R"(-----BEGIN ENCRYPTED PRIVATE KEY-----
MIGxMBwGCiqGSIb3DQEMAQMwDgQIck/+oG3QgaUCAggABIGQ/3BYwiXaToRrbSwC
lyusruF5QUc5RmnStxxswcNvsgUgNW0F4zlnfm376rPyHDhziS0/jGOHfq4p/8lx
fIvaTk37Y2OmpoF1A/6Siyd4lrLsj1qLy4nY3kzRxIwXHuAWGtghjh3V8Zy6yjo2
SUtx4Upz2OOZXmzQHG9KWLNQ1wVjFE4mNi92Gyfsfs0oKT1e
-----END ENCRYPTED PRIVATE KEY-----
)"},
};

}  // namespace brennic::fuzz
