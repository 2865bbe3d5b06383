// What the HTTP library calls: each request's text made safe, its body read
// under the body limit (a GET's read and ignored), the library's refusals
// and a handler's failure sent to the error mapping; and the same handlers
// for requests in memory.
#include "EmulatorImpl.h"

namespace calyra::bmc {

void Emulator::Impl::InstallHandlers(httplib::Server& server) {
  // The library parses multipart bodies by itself whenever the Content-Type
  // says multipart, and its parser refuses the firmware's part header. The
  // type is hidden before the body is read and put back for the handler. The
  // request passed here is the library's own non-const object.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    auto& r = const_cast<httplib::Request&>(req);
    SanitizeRequest(r);
    auto it = r.headers.find("Content-Type");
    if (it != r.headers.end() && IEquals(std::string_view(it->second).substr(0, 10), "multipart/")) {
      r.headers.emplace(kHiddenTypeHeader, it->second);
      r.headers.erase(it);
      r.headers.emplace("Content-Type", "application/octet-stream");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto restore_type = [](httplib::Request& r) {
    auto hidden = r.headers.find(kHiddenTypeHeader);
    if (hidden == r.headers.end()) return;
    std::string type = hidden->second;
    r.headers.erase(hidden);
    r.headers.erase("Content-Type");
    r.headers.emplace("Content-Type", type);
  };
  auto handler = [this, restore_type](const httplib::Request& req, httplib::Response& res) {
    // The library reads no body for these methods, and one sent would be
    // read on as the next request: it is read here and ignored, as a body
    // on a GET is, within the body limit.
    if (req.has_header("Transfer-Encoding") || req.has_header("Content-Length")) {
      MeteredStream* strm = CurrentStream();
      const std::optional<size_t> length = ContentLength(req);
      bool skipped = false;
      if (strm != nullptr && req.has_header("Transfer-Encoding"))
        skipped = IEquals(req.get_header_value("Transfer-Encoding"), "chunked") &&
                  strm->DiscardChunked(cfg.limits.max_body_bytes);
      else if (strm != nullptr && length && *length <= cfg.limits.max_body_bytes)
        skipped = strm->Discard(*length);
      if (!skipped) {
        const bool too_long = length && *length > cfg.limits.max_body_bytes;
        return this->Refuse(req, res, too_long ? 413 : 400, "body on a " + req.method + " not read");
      }
    }
    if (!req.has_header(kHiddenTypeHeader)) return this->Handle(req, res);
    httplib::Request copy = req;
    restore_type(copy);
    this->Handle(copy, res);
  };
  auto with_body = [this, restore_type](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
    httplib::Request copy = req;
    const size_t max = cfg.limits.max_body_bytes;
    // Refused before a byte of it is read when its length says so; a
    // chunked one once it passes the limit.
    const std::optional<size_t> length = ContentLength(req);
    if (length && *length > max) {
      restore_type(copy);
      return this->Refuse(copy, res, 413, "body of " + std::to_string(*length) + " bytes announced");
    }
    if (length) copy.body.reserve(*length);
    bool over = false;
    const bool read = reader([&copy, &over, max](const char* data, size_t n) {
      if (n > max - copy.body.size()) {
        over = true;
        return false;
      }
      copy.body.append(data, n);
      return true;
    });
    restore_type(copy);
    // A body over the limit or cut short: a handler must not act on what
    // part of it arrived.
    if (over) return this->Refuse(copy, res, 413, "body over " + std::to_string(max) + " bytes while read");
    if (!read) return this->Refuse(copy, res, res.status >= 400 ? res.status : 400, "body refused while read");
    this->Handle(copy, res);
  };
  server.Get(".*", handler);
  server.Post(".*", with_body);
  server.Put(".*", with_body);
  server.Patch(".*", with_body);
  server.Delete(".*", with_body);
  server.Options(".*", handler);
  // The library answers a method it does not know 400 before any handler
  // runs; a service answers 501. Its headers were not read, so the
  // connection cannot carry another request.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) -> httplib::Server::HandlerResponse {
    // The library calls this outside any try: nothing may leave it.
    try {
    // A request refused before routing was never sanitized.
    SanitizeRequest(const_cast<httplib::Request&>(req));
    // Every answer Handle gives names the OData version; one without it is
    // the library's own refusal (a request line or header it could not
    // read, a URI or body over its limits, a method it has no handler for),
    // which gets the body a client parses and a ledger entry.
    // A method with no version after it is a request line the library
    // could not read at all (400), not an unknown method (501).
    const bool unknown_method =
        !req.method.empty() && !KnownMethod(req.method) && req.version.rfind("HTTP/1.", 0) == 0;
    if (!unknown_method && res.has_header("OData-Version")) return httplib::Server::HandlerResponse::Unhandled;
    if (unknown_method) this->Refuse(req, res, 501, "method not implemented");
    else this->Refuse(req, res, res.status, "refused by the HTTP layer before any handler");
    return httplib::Server::HandlerResponse::Handled;
    } catch (...) {
      res.status = 500;
      res.set_content(kInternalErrorBody, kJsonType);
      res.set_header("Connection", "close");
      close_after_answer = true;
      return httplib::Server::HandlerResponse::Handled;
    }
  }));
  // A handler that throws is a fault of this service: the client gets a
  // Redfish error that tells nothing of it, the ledger what it was.
  server.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    this->InternalError(req, res, ep);
  });

  // Called once an answer is written: a refused request's connection ends
  // here, its queued answer still delivered before the FIN.
  server.set_logger([](const httplib::Request&, const httplib::Response&) noexcept {
    if (!close_after_answer) return;
    close_after_answer = false;
    if (current_ssl == nullptr) {
      if (MeteredStream* strm = CurrentStream()) strm->End();
      return;
    }
    // The answer leaves before the connection is shut down.
    if (MeteredStream* strm = CurrentStream()) strm->Flush();
    // What TLS has already decrypted would be read on as the next request.
    char discard[4096];
    while (SSL_pending(current_ssl) > 0 && SSL_read(current_ssl, discard, sizeof discard) > 0) {
    }
    ::shutdown(SSL_get_fd(current_ssl), SHUT_RDWR);
  });
}

std::string Emulator::Exchange(const std::string& request_bytes) {
  std::lock_guard lock(impl_->exchange_mu);
  if (!impl_->memory_server) {
    std::string error;
    if (!impl_->SetupService(&error)) return "";
    impl_->memory_server = std::make_unique<MemoryServer>(impl_->cfg.limits);
    impl_->InstallHandlers(*impl_->memory_server);
  }
  return impl_->memory_server->Serve(request_bytes);
}

}  // namespace calyra::bmc
