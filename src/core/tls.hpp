#pragma once
// TLS client settings shared by the WebSocket connection and the REST client: the system's
// trusted authorities, peer certificate and host name verified, SNI set.

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace corvane {

struct TlsOptions {
  // An extra trusted authority in PEM form (tests use their own authority); never from the
  // environment.
  std::string extra_ca_pem;
};

// A verifying client context: system authorities (plus the extra one), verify_peer.
std::shared_ptr<boost::asio::ssl::context> make_client_tls_context(const TlsOptions& options = {});

// Sets SNI and host name verification on one connection's native handle before its handshake.
// Throws on failure.
void prepare_tls_connection(ssl_st* ssl, const std::string& host);

}  // namespace corvane
