// The dashboard's secrets: account passwords (the rule for a new one, its Argon2id hash, the
// bound on how many hashes are worked out at once), and the digests and random identifiers of
// sessions and API tokens.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck::collector {

// The hex of a text's SHA-256: what is kept of a session identifier or a token.
std::string hexDigest(std::string_view text);
// `bytes` random bytes as hex; "" when no randomness could be had.
std::string randomHex(std::size_t bytes);

// A password has at least this many characters (UTF-8 code points).
inline constexpr std::size_t minPasswordChars = 12;
// Why a new password is refused; "" when it is taken.
std::string passwordProblem(std::string_view password);

// The hash kept of a password: libsodium's Argon2id string (algorithm, limits and salt in it),
// at the interactive limits (2 passes over 64 MiB); none when libsodium cannot work it out.
std::optional<std::string> hashPassword(std::string_view password);
// Whether a password is the one a kept hash was made from. An empty `hash` (no such account)
// is checked against a hash of its own, so that the time taken does not say which names exist.
bool passwordMatches(std::string_view hash, std::string_view password);

// At most `limit` hashes at once, each taking 64 MiB: a hash that finds them all taken is not
// worked out, and is refused rather than queued.
class HashSlots {
  public:
    explicit HashSlots(int limit) : free_(limit) {}
    // A slot while it lives; false when none was free.
    class Held {
      public:
        explicit Held(HashSlots& slots);
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        explicit operator bool() const { return taken_; }

      private:
        HashSlots& slots_;
        bool taken_;
    };

  private:
    std::atomic<int> free_;
};

}  // namespace netcheck::collector
