#pragma once
// A private CA made at test time, and certificates it issues: nothing secret
// is kept in the repository. Keys are P-256, written as PEM.

#include <chrono>
#include <memory>
#include <string>

namespace quillon::testing {

struct Issued {
  std::string cert;  // PEM
  std::string key;   // PEM, unencrypted
};

struct Validity {
  std::chrono::hours fromNow{-24};     // not before
  std::chrono::hours toNow{24 * 365};  // not after
};

enum class Use { Server, Client };

class TestCa {
 public:
  explicit TestCa(const std::string& name = "quillon test CA", Validity validity = {});
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certPem() const { return cert_; }

  // A server certificate names 127.0.0.1 and localhost; `serial` tells
  // certificates apart at the peer.
  Issued issue(Use use, const std::string& commonName, long serial, Validity validity = {}) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string cert_;
};

// A key that matches no certificate.
std::string NewKeyPem();

// `key` encrypted with a passphrase.
std::string EncryptedKeyPem(const std::string& key, const std::string& passphrase);

}  // namespace quillon::testing
