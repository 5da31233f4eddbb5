// The device TLS session: OpenSSL over memory BIOs, pumped through the
// connection's own stream so TLS can sit on any DeviceStream.

#include "phonewire/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "codec.hpp"
#include "pem.hpp"

namespace phonewire {

namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Empties OpenSSL's per-thread error queue, oldest entry first, joining the entries with "; ".
// Reading an entry removes it, so a second call in a row gives an empty text.
std::string take_openssl_errors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

std::error_code tls_failure() { return std::make_error_code(std::errc::protocol_error); }

X509Ptr certificate_from_der(const std::vector<std::uint8_t>& der) {
  const unsigned char* cursor = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // d2i_X509 moves the cursor past what it parsed. Stopping short of the end means trailing bytes,
  // and such input is refused like one that does not parse: the result is null.
  if (certificate && cursor != der.data() + der.size()) certificate.reset();
  return certificate;
}

// The server-certificate check: the pinned device certificate, byte for byte,
// or a chain that validates up to the record's root (no name comparison).
struct NoServerNameVerification {
  std::vector<std::uint8_t> device_certificate;

  // OpenSSL calls this in place of its own chain check; arg is the pointer registered with the
  // callback. Returning 1 accepts the peer.
  static int verify(X509_STORE_CTX* store_ctx, void* arg) {
    const auto& self = *static_cast<const NoServerNameVerification*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    if (leaf) {
      unsigned char* der = nullptr;
      // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free
      // below. A negative length signals failure, so the sign is tested before the cast to size_t.
      const int length = i2d_X509(leaf, &der);
      const bool pinned = length > 0 &&
                          static_cast<std::size_t>(length) == self.device_certificate.size() &&
                          std::equal(der, der + length, self.device_certificate.begin());
      OPENSSL_free(der);
      if (pinned) {
        // The store context's error becomes the session's verify result, so it is set to agree
        // with the acceptance.
        X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
        return 1;
      }
    }
    return X509_verify_cert(store_ctx);
  }
};

// Runs OpenSSL against two memory BIOs and does the real I/O on the inner stream. Each operation
// tries its SSL call, and when OpenSSL cannot go on, pump moves bytes between the BIOs and the
// inner stream before the call is tried again. The verifier is owned here because the SSL context
// holds a raw pointer to it, which the handshake uses.
class TlsStream final : public DeviceStream {
 public:
  TlsStream(std::unique_ptr<DeviceStream> inner, SslCtxPtr ctx, SslPtr ssl,
            std::unique_ptr<NoServerNameVerification> verifier)
      : inner_(std::move(inner)),
        ctx_(std::move(ctx)),
        ssl_(std::move(ssl)),
        verifier_(std::move(verifier)) {}

  asio::awaitable<std::error_code> handshake() {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work
      // could make a plain retry look like a failure. The queue is therefore cleared before every
      // attempt.
      ERR_clear_error();
      const int result = SSL_connect(ssl_.get());
      // Success means that OpenSSL is done, not that the peer has everything: the last handshake
      // bytes may still sit in the outgoing BIO.
      if (result == 1) co_return co_await send_pending();
      if (auto error = co_await pump(SSL_get_error(ssl_.get(), result))) co_return error;
    }
  }

  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) override {
    // Returns before OpenSSL is asked, as there is no room to read into. With a non-empty buffer a
    // result of 0 means the end of the stream.
    if (buffer.empty()) co_return 0;
    for (;;) {
      ERR_clear_error();
      std::size_t count = 0;
      const int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &count);
      if (result == 1) co_return count;
      const int reason = SSL_get_error(ssl_.get(), result);
      // The peer has closed the session with a close_notify alert. An inner stream that ends
      // without one gives the same count of 0 below, while other errors are passed on.
      if (reason == SSL_ERROR_ZERO_RETURN) co_return 0;
      if (auto error = co_await pump(reason)) {
        if (error == early_eof_error()) co_return 0;
        co_return std::unexpected(error);
      }
    }
  }

  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> bytes) override {
    if (bytes.empty()) co_return 0;
    for (;;) {
      ERR_clear_error();
      std::size_t count = 0;
      const int result = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &count);
      if (result == 1) {
        // The encrypted record has only reached the memory BIO so far; without this step the peer
        // would wait for it until some later call.
        if (auto error = co_await send_pending()) co_return std::unexpected(error);
        co_return count;
      }
      // After a retry result OpenSSL expects the same write again, which holds because bytes does
      // not change within the loop.
      if (auto error = co_await pump(SSL_get_error(ssl_.get(), result)))
        co_return std::unexpected(error);
    }
  }

  asio::awaitable<std::error_code> flush() override {
    if (auto error = co_await send_pending()) co_return error;
    co_return co_await inner_->flush();
  }

 private:
  // Moves what OpenSSL wants to send out, and feeds it what it wants to read.
  asio::awaitable<std::error_code> pump(int reason) {
    if (reason == SSL_ERROR_WANT_WRITE) co_return co_await send_pending();
    if (reason != SSL_ERROR_WANT_READ) {
      ERR_clear_error();
      // Let the peer see our alert before we give up.
      co_await send_pending();
      co_return tls_failure();
    }
    // Our own output goes first. At the start of a handshake, for example, the ClientHello is
    // waiting in the BIO, and reading before it is sent would leave both sides waiting.
    if (auto error = co_await send_pending()) co_return error;
    std::array<std::uint8_t, 16384> incoming;
    auto count = co_await inner_->read_some(incoming);
    if (!count) co_return count.error();
    if (*count == 0) co_return early_eof_error();
    // One read need not complete a TLS record. OpenSSL then reports WANT_READ again and the
    // caller's loop comes back here for more.
    BIO_write(SSL_get_rbio(ssl_.get()), incoming.data(), static_cast<int>(*count));
    co_return std::error_code();
  }

  asio::awaitable<std::error_code> send_pending() {
    BIO* out = SSL_get_wbio(ssl_.get());
    std::array<std::uint8_t, 16384> outgoing;
    while (BIO_ctrl_pending(out) > 0) {
      const int count = BIO_read(out, outgoing.data(), static_cast<int>(outgoing.size()));
      if (count <= 0) break;
      if (auto error = co_await stream_write_all(
              *inner_, std::span(outgoing.data(), static_cast<std::size_t>(count)))) {
        co_return error;
      }
    }
    co_return std::error_code();
  }

  std::unique_ptr<DeviceStream> inner_;
  SslCtxPtr ctx_;
  SslPtr ssl_;
  std::unique_ptr<NoServerNameVerification> verifier_;
};

DeviceLinkError tls_error(DeviceLinkErrorKind kind) {
  return DeviceLinkError::of(kind, take_openssl_errors());
}

}  // namespace

// Replaces connection.stream with a TLS stream on success. Failures before the handshake leave the
// plain stream in place; a failed handshake leaves connection.stream null, so a later call gets
// the no-connection error.
asio::awaitable<DeviceResult<void>> device_connection_start_tls(DeviceConnection& connection,
                                                                const PairingRecord& record) {
  if (!connection.stream) co_return std::unexpected(DeviceLinkError::no_connection());
  ERR_clear_error();

  // 1. The record's root is the only trust anchor.
  X509Ptr root = certificate_from_der(record.root_certificate);
  // The store is a raw pointer until the context takes it over in step 4, so each early return
  // before that has to free it.
  X509_STORE* store = X509_STORE_new();
  if (!store) co_return std::unexpected(tls_error(DeviceLinkErrorKind::tls_verification_build));
  // Adding takes a reference of its own, so root can still release its certificate at the end of
  // this function.
  if (!root || X509_STORE_add_cert(store, root.get()) != 1) {
    X509_STORE_free(store);
    co_return std::unexpected(tls_error(DeviceLinkErrorKind::tls));
  }

  // 2. The host key: the first section of an accepted label.
  const auto key_text = detail::as_text(record.host_private_key.view());
  auto key_section =
      detail::find_pem_section(key_text, {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY"});
  PkeyPtr key;
  if (key_section) {
    const unsigned char* cursor = key_section->der.data();
    // The key type is worked out from the DER structure, so one call serves all three labels.
    key.reset(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(key_section->der.size())));
    // The parsed key has its own copy, so the decoded bytes are wiped as soon as they have been
    // used, whether or not parsing succeeded.
    OPENSSL_cleanse(key_section->der.data(), key_section->der.size());
  }
  if (!key) {
    X509_STORE_free(store);
    co_return std::unexpected(tls_error(DeviceLinkErrorKind::pem_parse));
  }

  // 3. TLS 1.2 and 1.3 only, with the host certificate and key. The pairing
  // record's algorithms are not ours to choose and the peer is pinned to it, so
  // this context alone accepts what OpenSSL's default security level refuses.
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    X509_STORE_free(store);
    co_return std::unexpected(tls_error(DeviceLinkErrorKind::tls_verification_build));
  }
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  X509Ptr host = certificate_from_der(record.host_certificate);
  // The context takes its own references to the certificate and the key. The last check confirms
  // that the two belong together, so a mismatch shows up here and not during the handshake.
  if (!host || SSL_CTX_use_certificate(ctx.get(), host.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    X509_STORE_free(store);
    co_return std::unexpected(tls_error(DeviceLinkErrorKind::tls));
  }

  // 4. The verifier over that store.
  SSL_CTX_set_cert_store(ctx.get(), store);
  // Allocated on the heap so that its address, which the callback keeps, stays the same when
  // ownership moves into the TlsStream.
  auto verifier = std::make_unique<NoServerNameVerification>(
      NoServerNameVerification{record.device_certificate});
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), &NoServerNameVerification::verify, verifier.get());
  SslPtr ssl(SSL_new(ctx.get()));
  // An empty memory BIO asks for a retry instead of reporting end of file, and that is how OpenSSL
  // comes to report WANT_READ to the pump.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || !in || !out) {
    // Ownership passes to the session only with SSL_set_bio, so until then both BIOs are freed by
    // hand. BIO_free accepts null, which covers the case where just one was created.
    BIO_free(in);
    BIO_free(out);
    co_return std::unexpected(tls_error(DeviceLinkErrorKind::tls_verification_build));
  }
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_tlsext_host_name(ssl.get(), std::string(device_tls_server_name).c_str());
  SSL_set_connect_state(ssl.get());

  // 5. The handshake owns the plain stream from here; failing, it takes it along.
  auto tls = std::make_unique<TlsStream>(std::move(connection.stream), std::move(ctx),
                                         std::move(ssl), std::move(verifier));
  if (auto error = co_await tls->handshake()) co_return std::unexpected(DeviceLinkError::io(error));
  connection.stream = std::move(tls);
  co_return DeviceResult<void>();
}

}  // namespace phonewire
