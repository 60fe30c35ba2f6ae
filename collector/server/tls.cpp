// The service's TLS context.
#include "server/tls.h"

#include <boost/asio/ssl.hpp>

namespace netcheck::collector {

namespace ssl = boost::asio::ssl;

namespace {

// TLS 1.2 with forward-secret AEAD suites only, in this order of preference, and TLS 1.3 with
// its own. The DHE suites are what Windows 7 offers (since its 2014 update) against an RSA
// certificate; ECDHE is what everything newer does.
constexpr const char* tls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

}  // namespace

std::shared_ptr<ssl::context> tlsContext(const Settings& settings, std::string& error) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX* const native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_dh_auto(native, 1);  // the DHE groups of RFC 7919, sized to the certificate
    if (SSL_CTX_set_cipher_list(native, tls12Suites) != 1) {
        error = "cannot set the TLS 1.2 cipher suites";
        return nullptr;
    }
    boost::system::error_code ec;
    context->use_certificate_chain_file(settings.tlsCert, ec);
    if (!ec) context->use_private_key_file(settings.tlsKey, ssl::context::pem, ec);
    if (ec) {
        error = "cannot use the certificate " + settings.tlsCert + " with the key " +
                settings.tlsKey + ": " + ec.message();
        return nullptr;
    }
    return context;
}

}  // namespace netcheck::collector
