#pragma once
// The desktop's credential store (Secret Service over D-Bus), under one
// service name for every secret of the program. Both calls absorb every
// failure: a desktop without a usable store only loses the remembering.
// Each call reaches the store anew; nothing is cached. GUI thread only.
#include <optional>
#include <string>

namespace brennic::publishing {

inline const std::string KEYRING_SERVICE = "SERTarvoline";

// The stored secret, or none when there is none or anything failed.
std::optional<std::string> keyring_get(const std::string& key);
// Stores a non-empty value, deletes the entry for an empty or none one.
// False when the store did not carry it out.
bool keyring_set(const std::string& key, const std::optional<std::string>& value);
// The client library is linked into the program, so it is always present.
bool keyring_available();

}  // namespace brennic::publishing
