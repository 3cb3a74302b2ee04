/*
 * Wraps libcrypto calls behind plain string functions. Random bytes, digests and derived keys all
 * pass through one hex helper. Each libcrypto failure is thrown as std::runtime_error instead of
 * being returned as a code.
 */
#include "accounts/common/account_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace account_crypto {
namespace {

// Writes two characters per byte, high nibble first: the byte 0xa7 gives "a7".
std::string to_hex(const unsigned char* bytes, std::size_t count)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace

std::string random_uuid4()
{
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("the random number generator failed");
    // Keeps the low four bits of byte 6 and sets its high nibble to 4, so the third group always
    // starts with '4'.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    // Sets the top two bits of byte 8 to 10, so the fourth group starts with 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    const std::string hex = to_hex(bytes.data(), bytes.size());
    // Splits the 32 hex digits as 8-4-4-4-12 and joins them with four hyphens, giving 36
    // characters.
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
           hex.substr(20);
}

std::string sha256_hex(std::string_view data)
{
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    // Uses the length EVP_Digest reports, which is 32 bytes for SHA-256 and so 64 hex digits.
    return to_hex(digest.data(), length);
}

std::string pbkdf2_sha256_hex(std::string_view password, std::string_view salt, int iterations)
{
    std::array<unsigned char, 32> key{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return to_hex(key.data(), key.size());
}

bool equal_in_constant_time(std::string_view a, std::string_view b)
{
    // Unequal lengths return false at once, so only the length can show in the timing.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace account_crypto
