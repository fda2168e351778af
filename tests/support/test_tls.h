// TLS for fake hosts: a throwaway certificate authority made at test time,
// server certificates for whatever names a test picks (api.nexusmods.com, a
// provider's download host, ...), and an https fake host on 127.0.0.1.
//
// The program reaches such a host under its real name through the test-only
// routing of core/http.h: CV_TEST_HTTP_RESOLVE sends connections for
// NAME:443 to 127.0.0.1:<the host's port>, and CV_TEST_HTTP_CA_FILE makes the
// test CA the only trusted one. `testTlsEnv` gives both variables, for a
// child process's environment (Sandbox::env()) or for this process
// (`applyTestTlsEnv` with a ScopedEnv).
//
//   TestCertificateAuthority ca;
//   TlsFakeHost nexus(ca, {"api.nexusmods.com"});
//   nexus.reply("/v1/games/7daystodie/mods/1", 200, body);
//   ScopedEnv env;
//   applyTestTlsEnv(env, ca, {&nexus});
//   // https://api.nexusmods.com/v1/... now answers from `nexus`.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace cv::test {

// A key and certificate; the PEM texts are kept for tests that write files.
struct TestCertificate {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string certPEM;
  std::string keyPEM;
};

class TestCertificateAuthority {
 public:
  // A new P-256 key and a self-signed CA certificate valid from an hour ago
  // for a day; its PEM is written to caFile().
  explicit TestCertificateAuthority(const std::string& commonName = "Cindervale Test CA");
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  const fs::path& caFile() const { return caFile_; }
  const std::string& caPEM() const { return ca_.certPEM; }

  // A server certificate for `dnsNames` (subjectAltName DNS entries; the
  // first is also the common name), serverAuth, signed by this CA.
  TestCertificate issue(const std::vector<std::string>& dnsNames) const;

 private:
  TempDir dir_;
  fs::path caFile_;
  TestCertificate ca_;
};

// A FakeService over TLS on 127.0.0.1 (random port) presenting a
// certificate for `names`, issued by `ca`.
class TlsFakeHost : public FakeService {
 public:
  TlsFakeHost(const TestCertificateAuthority& ca, std::vector<std::string> names);
  // Presents a certificate made elsewhere (another CA's, wrong names, ...).
  TlsFakeHost(const TestCertificate& certificate, std::vector<std::string> names);

  const std::vector<std::string>& names() const { return names_; }
  // "https://NAME" for names()[i]: the URL the program uses.
  std::string origin(size_t i = 0) const { return "https://" + names_.at(i); }
  // The routing entries "NAME:443:127.0.0.1:PORT", one per name.
  std::vector<std::string> overrides() const;

 private:
  std::vector<std::string> names_;
};

// CV_TEST_HTTP_RESOLVE (every host's overrides) and CV_TEST_HTTP_CA_FILE.
std::map<std::string, std::string> testTlsEnv(const TestCertificateAuthority& ca,
                                              std::initializer_list<const TlsFakeHost*> hosts);
// Sets them in this process for the lifetime of `env`.
void applyTestTlsEnv(ScopedEnv& env, const TestCertificateAuthority& ca,
                     std::initializer_list<const TlsFakeHost*> hosts);

}  // namespace cv::test
