// The service's TLS context.
#include "server/tls.h"

#include <boost/asio/ssl.hpp>

namespace netcheck::collector {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> tlsContext(const Settings& settings, std::string& error) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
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
