/*
 * Makes P-256 keys and X.509 certificates in memory with OpenSSL and hands them out as PEM text.
 * TestCa signs its own certificate on construction and keeps it with the key; issue() then makes a
 * new key per call and signs its certificate with the CA's key. Both take the same path: makeCert
 * fills in the common fields, addExtension adds what depends on the purpose, and sign() comes last
 * because the signature covers all of it.
 */
#include "support/pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "util/releaser.hpp"

namespace quillon::testing {

namespace {

using util::Releaser;
using Key = std::unique_ptr<EVP_PKEY, Releaser<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Releaser<X509_free>>;
using Bio = std::unique_ptr<BIO, Releaser<BIO_free>>;

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string{"test pki: "} + what);
}

Key newKey() {
  Key key{EVP_EC_gen("P-256")};
  must(key != nullptr, "cannot make a key");
  return key;
}

// The BIO only lends a pointer to its buffer, which has no terminating zero, so the text is copied
// by length while the BIO is alive.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string{data, static_cast<std::size_t>(size)};
}

std::string keyPem(EVP_PKEY* key) {
  const Bio bio{BIO_new(BIO_s_mem())};
  must(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
       "cannot write a key");
  return bioText(bio.get());
}

std::string pemOf(X509* cert) {
  const Bio bio{BIO_new(BIO_s_mem())};
  must(PEM_write_bio_X509(bio.get(), cert) == 1, "cannot write a certificate");
  return bioText(bio.get());
}

// `value` uses OpenSSL's configuration syntax: "critical,CA:TRUE" makes a critical extension with
// CA set. The context supplies the certificates from which "hash" and "keyid" are worked out.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  must(ext != nullptr, "cannot make an extension");
  // Adds a copy at the end (-1), so `ext` still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signed by `issuerKey`; `issuer` null makes it self-signed.
Cert makeCert(EVP_PKEY* key, const std::string& commonName, long serial, Validity validity,
              X509* issuer, EVP_PKEY* issuerKey) {
  Cert cert{X509_new()};
  must(cert != nullptr, "cannot make a certificate");
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Both limits are offsets from now in seconds. The default -24 h gives -86400, valid since
  // yesterday; a negative `toNow` gives a certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()),
                  std::chrono::duration_cast<std::chrono::seconds>(validity.fromNow).count());
  X509_gmtime_adj(X509_getm_notAfter(cert.get()),
                  std::chrono::duration_cast<std::chrono::seconds>(validity.toNow).count());
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  // The order counts: the hash needs the public key set above, and a self-signed certificate takes
  // its authority key identifier from the subject key identifier added here.
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
  // X509_sign returns the signature's size, and 0 on failure.
  must(X509_sign(cert, key, EVP_sha256()) > 0, "cannot sign");
}

}  // namespace

struct TestCa::Keys {
  Key key;
  Cert cert;
};

TestCa::TestCa(const std::string& name, Validity validity) : keys_(std::make_unique<Keys>()) {
  keys_->key = newKey();
  keys_->cert = makeCert(keys_->key.get(), name, 1, validity, nullptr, nullptr);
  addExtension(keys_->cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(keys_->cert.get(), keys_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  sign(keys_->cert.get(), keys_->key.get());
  cert_ = pemOf(keys_->cert.get());
}

TestCa::~TestCa() = default;

Issued TestCa::issue(Use use, const std::string& commonName, long serial, Validity validity) const {
  const Key key = newKey();
  const Cert cert =
      makeCert(key.get(), commonName, serial, validity, keys_->cert.get(), keys_->key.get());
  addExtension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
  if (use == Use::Server) {
    addExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
    // A client that connects by address is checked against the IP entry; the DNS entry covers only
    // the name.
    addExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  } else {
    addExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "clientAuth");
  }
  sign(cert.get(), keys_->key.get());
  return {pemOf(cert.get()), keyPem(key.get())};
}

std::string NewKeyPem() {
  // The temporary key lives until the end of the full expression, so the raw pointer stays valid
  // during the call.
  return keyPem(newKey().get());
}

std::string EncryptedKeyPem(const std::string& key, const std::string& passphrase) {
  // Reads straight from the bytes of `key` without copying them, so the string must outlive this
  // BIO.
  const Bio in{BIO_new_mem_buf(key.data(), static_cast<int>(key.size()))};
  const Key parsed{PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr)};
  must(parsed != nullptr, "cannot read a key");
  const Bio out{BIO_new(BIO_s_mem())};
  must(PEM_write_bio_PKCS8PrivateKey(out.get(), parsed.get(), EVP_aes_256_cbc(), passphrase.data(),
                                     static_cast<int>(passphrase.size()), nullptr, nullptr) == 1,
       "cannot encrypt a key");
  return bioText(out.get());
}

}  // namespace quillon::testing
