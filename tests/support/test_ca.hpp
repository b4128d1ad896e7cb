#pragma once
// A certificate authority made at test time, and a server certificate it issued for
// "localhost" and 127.0.0.1. Clients trust the authority by being handed its PEM text.

#include <string>

namespace corvane::testing {

struct TestCertificates {
  std::string ca_cert_pem;      // the authority's self-signed certificate
  std::string server_cert_pem;  // leaf: SAN DNS:localhost, IP:127.0.0.1; serverAuth
  std::string server_key_pem;   // the leaf's private key (PKCS#8, unencrypted)
};

// One set per process, made on first use (key generation is the slow part). Thread-safe.
const TestCertificates& test_certificates();

// A fresh, unrelated set: an authority that nothing trusts yet.
TestCertificates make_test_certificates();

}  // namespace corvane::testing
