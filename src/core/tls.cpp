#include "core/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>

#include "core/error.hpp"

namespace corvane {

std::shared_ptr<boost::asio::ssl::context> make_client_tls_context(const TlsOptions& options) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths();
  if (!options.extra_ca_pem.empty()) {
    ctx->add_certificate_authority(
        boost::asio::buffer(options.extra_ca_pem.data(), options.extra_ca_pem.size()));
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

void prepare_tls_connection(ssl_st* ssl, const std::string& host) {
  if (!SSL_set_tlsext_host_name(ssl, host.c_str())) throw Error("Failed to set SNI host name");
  // OpenSSL checks the name (or IP address) against the certificate during the handshake.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool is_ip = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (!is_ip && !X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()))
    throw Error("Failed to set host name verification");
}

}  // namespace corvane
