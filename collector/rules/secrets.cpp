// The dashboard's secrets: passwords hashed with libsodium's Argon2id, digests and randomness
// from OpenSSL (as the server's TLS uses).
#include "rules/secrets.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <vector>

#include "text/utf8.h"

namespace netcheck::collector {
namespace {

// Hashes and checks passwords with libsodium, makes hex digests and random identifiers with
// OpenSSL, and counts the hashes that may run at once. Both password functions first ask
// sodiumReady, whose static runs sodium_init once and keeps the answer. They take no slot
// themselves, so the bound holds only where a caller keeps a HashSlots::Held alive around them.
bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which is one a character only in
// valid UTF-8, so passwordProblem checks that first.
std::size_t codePoints(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) out += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
    return out;
}

}  // namespace

std::string hexDigest(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return hex(digest, sizeof digest);
}

std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    // On failure the buffer may still hold its zeros, which must not pass for an identifier.
    if (RAND_bytes(random.data(), static_cast<int>(bytes)) != 1) return {};
    return hex(random.data(), bytes);
}

std::string passwordProblem(std::string_view password) {
    if (!validUtf8(password)) return "the password is not UTF-8 text";
    if (codePoints(password) < minPasswordChars)
        return "the password has fewer than " + std::to_string(minPasswordChars) + " characters";
    return "";
}

std::optional<std::string> hashPassword(std::string_view password) {
    if (!sodiumReady()) return std::nullopt;
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(
            hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return std::nullopt;
    return std::string(hash);
}

bool passwordMatches(std::string_view hash, std::string_view password) {
    if (!sodiumReady()) return false;
    static const std::optional<std::string> nobody = hashPassword("no account has this password");
    // An empty hash is swapped for `nobody`, so the same work is done, and the return below still
    // refuses it.
    const std::string kept(hash.empty() && nobody ? std::string_view(*nobody) : hash);
    const bool matches =
        crypto_pwhash_str_verify(kept.c_str(), password.data(), password.size()) == 0;
    return matches && !hash.empty();
}

HashSlots::Held::Held(HashSlots& slots) : slots_(slots), taken_(false) {
    int free = slots_.free_.load();
    // A failed exchange reloads `free`, so the loop ends with a slot taken or with `free` at 0.
    while (free > 0 && !slots_.free_.compare_exchange_weak(free, free - 1)) {
    }
    taken_ = free > 0;
}

HashSlots::Held::~Held() {
    if (taken_) ++slots_.free_;
}

}  // namespace netcheck::collector
