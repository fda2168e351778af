/*
 * Makes short-lived certificates with OpenSSL and serves fake https hosts with them on loopback.
 * TestCertificateAuthority creates a self-signed root, and issue() signs server certificates with
 * its key. TlsFakeHost hands such a certificate to an httplib server, which its FakeService base
 * then owns. testTlsEnv() ties the two together by pairing each host's routing entries with the
 * path of the root's PEM file. Setup failures that are detected go through fault() and surface as
 * std::runtime_error.
 */
#include "support/test_tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "core/http.h"
#include "core/http_test_routing.h"

namespace cv::test {

namespace {

[[noreturn]] void fault(const std::string& what) { throw std::runtime_error("test TLS: " + what); }

std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) fault("cannot make a key");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// BIO_get_mem_data() yields a pointer into the BIO's own buffer, so the text is copied before the
// caller's BIO is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string certPEM(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!PEM_write_bio_X509(bio.get(), cert)) fault("cannot write a certificate");
  return bioText(bio.get());
}

std::string keyPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no passphrase are given, so the PEM holds the key unencrypted and can be loaded
  // without a prompt.
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) fault("cannot write a key");
  return bioText(bio.get());
}

// `value` uses OpenSSL's extension syntax, such as "critical,CA:TRUE". Some values are computed
// from the context: "hash" reads the subject's public key and "keyid" the issuer's key identifier,
// so both must be set beforehand.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fault("cannot make extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext() stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

void setName(X509_NAME* name, const std::string& commonName) {
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Cindervale Tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
}

// A certificate for `key` with a random serial, valid from an hour ago for a day.
std::shared_ptr<X509> newCertificate(EVP_PKEY* key, const std::string& commonName) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  if (!cert) fault("cannot make a certificate");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits in 16 bytes; if it were set, the DER integer would need
  // a leading zero byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Both offsets count from now, 3600 seconds back and 86400 ahead, so the window spans 25 hours
  // and the certificate is valid at once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  setName(X509_get_subject_name(cert.get()), commonName);
  return cert;
}

// The callback runs inside the SSLServer constructor, so capturing `certificate` by reference is
// enough. SSL_CTX takes its own references to the certificate and key, which lets the server
// outlive the argument. A key that does not match the certificate makes the callback return false,
// and is_valid() reports it.
std::unique_ptr<httplib::Server> sslServer(const TestCertificate& certificate) {
  auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    return SSL_CTX_use_certificate(&ctx, certificate.cert.get()) == 1 &&
           SSL_CTX_use_PrivateKey(&ctx, certificate.key.get()) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
  });
  if (!server->is_valid()) fault("cannot set up the TLS server");
  return server;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) {
  ca_.key = newKey();
  ca_.cert = newCertificate(ca_.key.get(), commonName);
  X509* cert = ca_.cert.get();
  // Subject and issuer are the same name, which with a signature by its own key makes this a root.
  // The subject key identifier added below is what issue() later refers to.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  if (!X509_sign(cert, ca_.key.get(), EVP_sha256())) fault("cannot sign the CA certificate");
  ca_.certPEM = certPEM(cert);
  ca_.keyPEM = keyPEM(ca_.key.get());
  caFile_ = dir_ / "ca.pem";
  writeText(caFile_, ca_.certPEM);
}

TestCertificate TestCertificateAuthority::issue(const std::vector<std::string>& dnsNames) const {
  if (dnsNames.empty()) fault("a server certificate needs a name");
  TestCertificate out;
  out.key = newKey();
  out.cert = newCertificate(out.key.get(), dnsNames.front());
  X509* cert = out.cert.get();
  X509_set_issuer_name(cert, X509_get_subject_name(ca_.cert.get()));
  std::string san;
  // For names a.test and b.test this builds "DNS:a.test,DNS:b.test".
  for (const auto& name : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  addExtension(cert, ca_.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, ca_.cert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert, ca_.cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert, ca_.cert.get(), NID_subject_alt_name, san);
  // Copies the root's subject key identifier, so a verifier can match the certificate to its
  // signer. "always" makes a missing identifier an error instead of leaving it out.
  addExtension(cert, ca_.cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!X509_sign(cert, ca_.key.get(), EVP_sha256())) fault("cannot sign a server certificate");
  out.certPEM = certPEM(cert);
  out.keyPEM = keyPEM(out.key.get());
  return out;
}

// `names` is copied rather than moved into the delegated call: the order in which arguments are
// evaluated is unspecified, so a move could empty it before issue() reads it.
TlsFakeHost::TlsFakeHost(const TestCertificateAuthority& ca, std::vector<std::string> names)
    : TlsFakeHost(ca.issue(names), names) {}

// The names are not compared with the certificate, so the two may differ on purpose. They only
// feed names(), origin() and overrides().
TlsFakeHost::TlsFakeHost(const TestCertificate& certificate, std::vector<std::string> names)
    : FakeService(sslServer(certificate), "https"), names_(std::move(names)) {}

std::vector<std::string> TlsFakeHost::overrides() const {
  std::vector<std::string> out;
  for (const auto& name : names_) out.push_back(name + ":443:127.0.0.1:" + std::to_string(port()));
  return out;
}

std::map<std::string, std::string> testTlsEnv(const TestCertificateAuthority& ca,
                                              std::initializer_list<const TlsFakeHost*> hosts) {
  // Failing here beats going on: a build that ignores the variables would send the requests past
  // the fake hosts.
  if (!httpTestRoutingBuilt())
    fault("this build ignores the routing variables; configure it with -DCV_TEST_HTTP_ROUTING=ON");
  std::string list;
  // Entries of all hosts are joined by commas, with none in front. The host pointers are used only
  // during this call.
  for (const auto* host : hosts) {
    for (const auto& entry : host->overrides()) list += (list.empty() ? "" : ",") + entry;
  }
  return {{kHttpTestResolveEnv, list}, {kHttpTestCAFileEnv, ca.caFile().string()}};
}

void applyTestTlsEnv(ScopedEnv& env, const TestCertificateAuthority& ca,
                     std::initializer_list<const TlsFakeHost*> hosts) {
  // The map is built completely before the first variable is set, so a failure in testTlsEnv()
  // leaves `env` untouched.
  for (const auto& [name, value] : testTlsEnv(ca, hosts)) env.set(name, value);
}

}  // namespace cv::test
