// Session-ticket keys: random keys made on first need and shared by every
// connection of the server. A new key is made when the newest is a day old;
// a key older than seven days is no longer used, so tickets sealed with it no
// longer resume. Tickets are sealed with AES-256-CBC and HMAC-SHA256.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <vector>

namespace ostrel {

class TicketKeys {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::hours kRotateAfter{24};
  static constexpr std::chrono::hours kDropAfter{7 * 24};

  explicit TicketKeys(Clock now);
  ~TicketKeys();
  TicketKeys(const TicketKeys&) = delete;
  TicketKeys& operator=(const TicketKeys&) = delete;

  // Whether the cipher that seals tickets could be had.
  bool ready() const { return aes_ != nullptr; }

  // The TLS engine's ticket-key callback for this store: with `enc` set it
  // names the key and sets up the cipher and MAC that seal a new ticket;
  // otherwise it looks the named key up: 0 when it is unknown or dropped (a
  // full handshake follows), 2 when it is usable but not the newest (the
  // ticket is renewed), 1 when it is the newest. -1 on a failure.
  int Seal(unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac);
  int Open(const unsigned char name[16], const unsigned char* iv, EVP_CIPHER_CTX* cipher,
           EVP_MAC_CTX* mac);

 private:
  struct Key {
    std::array<unsigned char, 16> name;
    std::array<unsigned char, 32> aes;
    std::array<unsigned char, 32> hmac;
    std::chrono::steady_clock::time_point made;
  };
  // A copy of the newest key, made first if there is none or it is due.
  bool Newest(Key& out);
  bool SetUp(const Key& key, const unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
             bool seal) const;

  Clock now_;
  EVP_CIPHER* aes_;  // fetched once: a fetch per ticket would search the providers
  std::shared_mutex mu_;
  std::vector<Key> keys_;  // oldest first
};

}  // namespace ostrel
