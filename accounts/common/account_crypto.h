#pragma once
// The account libraries' one door to OpenSSL's libcrypto: random UUIDs, digests, constant-time compare.
#include <string>
#include <string_view>

namespace account_crypto {

// A random version-4 UUID in canonical form: 36 characters, lower-case hex in groups 8-4-4-4-12.
// Throws std::runtime_error when the random generator fails.
std::string random_uuid4();

// Lower-case hexadecimal digests.
std::string sha256_hex(std::string_view data);
std::string pbkdf2_sha256_hex(std::string_view password, std::string_view salt, int iterations);

// Compares without stopping at the first difference, so the time taken tells nothing about the contents.
bool equal_in_constant_time(std::string_view a, std::string_view b);

}  // namespace account_crypto
