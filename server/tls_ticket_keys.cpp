/*
 * Keeps a rotating set of ticket keys and loads one of them into the cipher and MAC contexts that
 * seal or open a session ticket. Sealing asks Newest, which makes a key when none is stored or the
 * last one is due; opening just looks a key up by name. Both work on a copy taken under the lock,
 * so SetUp runs without holding it, and the copy is wiped afterwards.
 */
#include "server/tls_ticket_keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>

namespace ostrel {

TicketKeys::TicketKeys(Clock now)
    : now_(std::move(now)), aes_(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)) {
  // Room for more keys than can be stored, so the vector does not reallocate and leave key bytes
  // in freed memory: keys are made at least 24 hours apart and those aged 168 hours go before an
  // insertion, which leaves at most seven.
  keys_.reserve(8);
}

TicketKeys::~TicketKeys() {
  OPENSSL_cleanse(keys_.data(), keys_.size() * sizeof(Key));
  EVP_CIPHER_free(aes_);
}

bool TicketKeys::Newest(Key& out) {
  const auto now = now_();
  {
    std::shared_lock lock(mu_);
    if (!keys_.empty() && now - keys_.back().made < kRotateAfter) {
      out = keys_.back();
      return true;
    }
  }
  // Due for a new key: made outside the lock, kept only if no other
  // connection made one meanwhile.
  Key fresh;
  fresh.made = now;
  bool made = RAND_bytes(fresh.name.data(), fresh.name.size()) == 1 &&
              RAND_priv_bytes(fresh.aes.data(), fresh.aes.size()) == 1 &&
              RAND_priv_bytes(fresh.hmac.data(), fresh.hmac.size()) == 1;
  std::unique_lock lock(mu_);
  // Checked again because two connections can find the key due together. The second then sees the
  // key just stored, discards its own and succeeds with the stored one, even if its own random
  // bytes failed.
  if (keys_.empty() || now - keys_.back().made >= kRotateAfter) {
    if (!made) {
      OPENSSL_cleanse(&fresh, sizeof fresh);
      return false;
    }
    std::size_t kept = 0;
    for (Key& k : keys_) {
      if (now - k.made < kDropAfter)
        keys_[kept++] = k;
    }
    // resize does not clear the bytes it cuts off, so the tail is wiped while it still belongs to
    // the vector.
    OPENSSL_cleanse(keys_.data() + kept, (keys_.size() - kept) * sizeof(Key));
    keys_.resize(kept);
    keys_.push_back(fresh);
  }
  OPENSSL_cleanse(&fresh, sizeof fresh);
  out = keys_.back();
  return true;
}

bool TicketKeys::SetUp(const Key& key, const unsigned char* iv, EVP_CIPHER_CTX* cipher,
                       EVP_MAC_CTX* mac, bool seal) const {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.hmac.data()), key.hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(mac, params) != 1)
    return false;
  return seal ? EVP_EncryptInit_ex(cipher, aes_, nullptr, key.aes.data(), iv) == 1
              : EVP_DecryptInit_ex(cipher, aes_, nullptr, key.aes.data(), iv) == 1;
}

int TicketKeys::Seal(unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher,
                     EVP_MAC_CTX* mac) {
  Key key;
  if (!Newest(key))
    return -1;
  int result = -1;
  if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(aes_)) == 1 && SetUp(key, iv, cipher, mac, true)) {
    std::memcpy(name, key.name.data(), key.name.size());
    result = 1;
  }
  OPENSSL_cleanse(&key, sizeof key);
  return result;
}

int TicketKeys::Open(const unsigned char name[16], const unsigned char* iv, EVP_CIPHER_CTX* cipher,
                     EVP_MAC_CTX* mac) {
  const auto now = now_();
  Key key;
  bool found = false;
  bool newest = false;
  {
    std::shared_lock lock(mu_);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (std::memcmp(keys_[i].name.data(), name, key.name.size()) != 0)
        continue;
      // A key past its days may still be stored until the next new key
      // clears it out; it opens nothing.
      if (now - keys_[i].made < kDropAfter) {
        key = keys_[i];
        found = true;
        // A last key aged 30 hours still opens tickets but gives 2, so the renewal reaches Seal,
        // which makes a new key.
        newest = i + 1 == keys_.size() && now - key.made < kRotateAfter;
      }
      break;
    }
  }
  if (!found)
    return 0;
  int result = SetUp(key, iv, cipher, mac, false) ? (newest ? 1 : 2) : -1;
  OPENSSL_cleanse(&key, sizeof key);
  return result;
}

}  // namespace ostrel
