/*
 * Builds short-lived X.509 certificates in memory with OpenSSL and hands them out as PEM text.
 * makeAuthority creates a key and a self-signed certificate; its PemPair is then passed to
 * issueServerCertificate, which reads both parts back and signs a new server certificate with
 * them. Both go through newCert for the common fields and addExtension for the rest, and sign
 * last, since the signature covers everything set before it. Owning pointers free the OpenSSL
 * objects when check throws on a failed step.
 */
#include "support/test_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace zanto::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Copies the bytes out, because the memory belongs to the BIO and goes away with it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  return bioText(bio.get());
}

std::string pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no passphrase are given, so the key is written unencrypted and readKey can load
  // it without a prompt.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  return bioText(bio.get());
}

Key readKey(const std::string& text) {
  // The BIO reads straight from the text without copying it, so the text must outlive the BIO, as
  // it does within this call.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())),
                                                BIO_free);
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  check(key != nullptr, "read key");
  return key;
}

Cert readCert(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())),
                                                BIO_free);
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  check(cert != nullptr, "read certificate");
  return cert;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer and the certificate being built, because some values are computed
  // from them: "hash" from the certificate's own public key, "keyid" from the issuer's key
  // identifier. The public key must therefore be set before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate takes a copy, appended at the end for -1, so the extension is still ours to
  // free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Leaves the issuer, the extensions and the signature to the caller, who also keeps ownership of
// the key.
Cert newCert(EVP_PKEY* key, const std::string& commonName, long serial) {
  Cert cert(X509_new(), X509_free);
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting a day in the past keeps the certificate valid when clocks differ slightly.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

PemPair makeAuthority(const std::string& commonName) {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "authority key");
  Cert cert = newCert(key.get(), commonName, 1);
  // Issuer and subject are the same name, as a self-signed certificate requires; newCert has
  // already filled in the subject.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Certificates issued later copy this identifier through "keyid", so the authority must carry
  // it.
  addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the size of the signature, not 1, so any positive value is success.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign authority");
  return {pem(cert.get()), pem(key.get())};
}

PemPair issueServerCertificate(const PemPair& authority, const std::string& subjectAltNames) {
  Key caKey = readKey(authority.privateKey);
  Cert caCert = readCert(authority.certificate);
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "server key");
  Cert cert = newCert(key.get(), "test server", 2);
  // The issuer must match the authority's subject exactly, or a client cannot build the chain.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  // Clients check the host against these names, so the common name "test server" need not match
  // anything.
  addExtension(cert.get(), caCert.get(), NID_subject_alt_name, subjectAltNames.c_str());
  addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid");
  // Signed with the authority's key, while the pair returned holds the server's own new key.
  check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "sign server certificate");
  return {pem(cert.get()), pem(key.get())};
}

}  // namespace zanto::testing
