/*
 * Answers HTTP requests over TLS, or from a string in memory, under limits on time, header size
 * and connections per peer. GuardedServer::process_and_close_socket admits a socket, does the
 * handshake, then gives each request a new stream with its own deadline until the connection ends.
 * Requests are read through MeteredStream, which counts the header as it passes and keeps a
 * verdict when a limit is broken; TlsStream and MemoryStream supply the bytes. TLS output may be
 * held back, so a Flush must follow each answer. Shutdown sets a flag that the waits look at.
 */
#include "Connections.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace calyra::bmc {

namespace {

using Clock = std::chrono::steady_clock;

// Kept per thread, because a connection is handled from start to end on one thread. Null outside a
// request, as current_connection is 0 outside a connection.
thread_local MeteredStream* current_stream = nullptr;
thread_local uint64_t current_connection = 0;
std::atomic<uint64_t> next_connection{1};

struct ConnectionScope {
  ConnectionScope() { current_connection = next_connection++; }
  ~ConnectionScope() { current_connection = 0; }
};

// Sets the stream of this thread's request for as long as it is handled.
struct CurrentStreamScope {
  explicit CurrentStreamScope(MeteredStream* s) { current_stream = s; }
  ~CurrentStreamScope() { current_stream = nullptr; }
};

// Waits so long at most between looks at whether the service stops.
constexpr auto kStopCheck = std::chrono::milliseconds(100);
// A write the peer does not take within this long ends the connection.
constexpr auto kWriteTimeout = std::chrono::seconds(5);
// What an answer may hold back before it is sent: one TLS record's worth.
constexpr size_t kMaxHeld = 16 * 1024;

// Waits for the socket to be readable (or writable) until the deadline,
// looking every kStopCheck at whether the service stops. False when the
// deadline passed, the service stops or the socket failed.
bool WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stopping) {
  for (;;) {
    if (stopping) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::min<Clock::duration>(deadline - now, kStopCheck);
    pollfd p{fd, events, 0};
    // Rounded up by 1 ms: with 0.4 ms left the cast gives 0, and poll would return at once and
    // spin until the deadline.
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    const int rc = ::poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

std::string AddressOf(const sockaddr_storage& addr, socklen_t len, int* port) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "";
  if (port != nullptr) *port = std::atoi(serv);
  return host;
}

std::string PeerIp(int fd, int* port = nullptr) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  return AddressOf(addr, len, port);
}

}  // namespace

std::string PeerOf(int fd) {
  int port = 0;
  const std::string ip = PeerIp(fd, &port);
  return ip.empty() ? "" : ip + ":" + std::to_string(port);
}

MeteredStream* CurrentStream() { return current_stream; }
uint64_t CurrentConnection() { return current_connection; }

// --- Counting ------------------------------------------------------------

MeteredStream::MeteredStream(const Limits& limits)
    : limits_(limits), deadline_(Clock::now() + std::chrono::seconds(limits.request_timeout_s)) {}

// The deadline was set when the stream was made, so a peer sending single bytes slowly does not
// extend it. Once there is a verdict, further reads fail, though the bytes that broke a header
// limit are still handed over.
ssize_t MeteredStream::read(char* ptr, size_t size) {
  if (verdict_ != StreamVerdict::None) return -1;
  bool timed_out = false;
  const ssize_t n = ReadSome(ptr, size, deadline_, &timed_out);
  if (timed_out) {
    verdict_ = StreamVerdict::TooSlow;
    return -1;
  }
  if (n > 0) Count(ptr, static_cast<size_t>(n));
  return n;
}

void MeteredStream::Count(const char* p, size_t n) {
  if (phase_ == Phase::Body) return;
  for (size_t i = 0; i < n && phase_ != Phase::Body; ++i) {
    const char c = p[i];
    if (c == '\n') {
      if (phase_ == Phase::RequestLine) {
        phase_ = Phase::Headers;
      } else if (line_length_ == 0) {
        phase_ = Phase::Body;
      } else if (++header_lines_ > limits_.max_header_count) {
        verdict_ = StreamVerdict::HeadersTooLarge;
      }
      line_length_ = 0;
      continue;
    }
    if (c != '\r') ++line_length_;
    if (phase_ == Phase::Headers && ++header_bytes_ > limits_.max_header_bytes)
      verdict_ = StreamVerdict::HeadersTooLarge;
  }
}

bool MeteredStream::Discard(size_t n) {
  char buf[4096];
  while (n > 0) {
    const ssize_t got = read(buf, std::min(n, sizeof buf));
    if (got <= 0) return false;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Reads byte by byte, so nothing after the line is taken from the stream. max counts a closing \r
// too, and a longer line or an early end gives false.
bool MeteredStream::ReadLine(std::string* line, size_t max) {
  line->clear();
  for (;;) {
    char c;
    if (read(&c, 1) != 1) return false;
    if (c == '\n') break;
    if (line->size() >= max) return false;
    line->push_back(c);
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// For "5\r\nhello\r\n0\r\n\r\n" it reads size 5, drops five bytes, checks the empty line after
// them, then stops at size 0 and reads the trailer's empty line.
bool MeteredStream::DiscardChunked(size_t max) {
  std::string line;
  size_t total = 0;
  for (;;) {
    if (!ReadLine(&line, 1024)) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long size = std::strtoull(line.c_str(), &end, 16);
    if (end == line.c_str() || errno != 0) return false;
    if (size == 0) break;
    // total never exceeds max, so the subtraction cannot wrap, while total + size could.
    if (size > max - total) return false;
    total += size;
    if (!Discard(size) || !ReadLine(&line, 2) || !line.empty()) return false;
  }
  // Trailer fields up to the empty line.
  size_t trailers = 0;
  do {
    if (!ReadLine(&line, 8192) || ++trailers > limits_.max_header_count) return false;
  } while (!line.empty());
  return true;
}

// --- TLS -----------------------------------------------------------------

TlsStream::TlsStream(SSL* ssl, int fd, const Limits& limits, const std::atomic<bool>& stopping)
    : MeteredStream(limits), ssl_(ssl), fd_(fd), stopping_(stopping) {}

// Bytes OpenSSL has already decrypted no longer show on the socket, so poll alone could wait for
// data that is already here.
bool TlsStream::is_readable() const {
  return SSL_pending(ssl_) > 0 || WaitFor(fd_, POLLIN, deadline_, stopping_);
}

bool TlsStream::is_writable() const { return WaitFor(fd_, POLLOUT, Clock::now() + kWriteTimeout, stopping_); }

ssize_t TlsStream::ReadSome(char* ptr, size_t size, Clock::time_point deadline, bool* timed_out) {
  // The peer may be waiting for what is held back before it sends more; reading first could leave
  // both sides waiting.
  if (!Flush()) return -1;
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an old entry there could make a
    // plain retry look like a failure.
    ERR_clear_error();
    const int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (n > 0) return n;
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    else return -1;
    if (!WaitFor(fd_, events, deadline, stopping_)) {
      *timed_out = !stopping_ && Clock::now() >= deadline;
      return -1;
    }
  }
}

// Small writes are gathered and reported as written while still in memory. With 10 KiB held, 7 KiB
// more would pass 16 KiB, so the held part goes out first, which keeps the order, and the new part
// is sent directly, perhaps only in part.
ssize_t TlsStream::write(const char* ptr, size_t size) {
  if (held_.size() + size <= kMaxHeld) {
    held_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  if (!Flush()) return -1;
  return WriteNow(ptr, size);
}

bool TlsStream::Flush() {
  size_t sent = 0;
  while (sent < held_.size()) {
    const ssize_t n = WriteNow(held_.data() + sent, held_.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  held_.clear();
  return true;
}

// Each call gets a new five seconds, so a long answer may take longer in all while the peer keeps
// taking data. The retry passes the same pointer and size, as OpenSSL asks after an unfinished
// write.
ssize_t TlsStream::WriteNow(const char* ptr, size_t size) {
  const auto deadline = Clock::now() + kWriteTimeout;
  for (;;) {
    ERR_clear_error();
    const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (n > 0) return n;
    const int err = SSL_get_error(ssl_, n);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    else return -1;
    if (!WaitFor(fd_, events, deadline, stopping_)) return -1;
  }
}

void TlsStream::get_remote_ip_and_port(std::string& ip, int& port) const { ip = PeerIp(fd_, &port); }

void TlsStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = AddressOf(addr, len, &port);
}

// --- Memory --------------------------------------------------------------

MemoryStream::MemoryStream(const std::string& in, size_t* offset, std::string* out, const Limits& limits)
    : MeteredStream(limits), in_(in), offset_(offset), out_(out) {}

// Returns 0 at the end of the input. The offset belongs to Serve and outlives this stream, so the
// next request starts where this one stopped reading.
ssize_t MemoryStream::ReadSome(char* ptr, size_t size, Clock::time_point, bool*) {
  const size_t n = std::min(size, in_.size() - *offset_);
  std::memcpy(ptr, in_.data() + *offset_, n);
  *offset_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t MemoryStream::write(const char* ptr, size_t size) {
  out_->append(ptr, size);
  return static_cast<ssize_t>(size);
}

void MemoryStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = "127.0.0.1";
  port = 1;
}

void MemoryStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = "127.0.0.1";
  port = 443;
}

// --- Admission -----------------------------------------------------------

bool ConnectionTable::Admit(const std::string& peer_ip, int fd) {
  std::lock_guard lock(mu_);
  // The lookup adds an entry of 0 for a new peer; a refusal removes it again, so refused peers do
  // not pile up in the map.
  int& mine = per_peer_[peer_ip];
  if (static_cast<int>(fds_.size()) >= limits_.max_connections || mine >= limits_.max_connections_per_peer) {
    if (mine == 0) per_peer_.erase(peer_ip);
    ++refused_;
    return false;
  }
  ++mine;
  fds_.insert(fd);
  return true;
}

void ConnectionTable::Leave(const std::string& peer_ip, int fd) {
  std::lock_guard lock(mu_);
  fds_.erase(fd);
  if (auto it = per_peer_.find(peer_ip); it != per_peer_.end() && --it->second <= 0) per_peer_.erase(it);
}

// Shuts down but does not close: the serving thread still owns the descriptor, and its poll wakes
// to find the connection ended.
void ConnectionTable::ShutdownAll() {
  std::lock_guard lock(mu_);
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

std::size_t ConnectionTable::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

// --- Serving -------------------------------------------------------------

GuardedServer::GuardedServer(const Limits& limits, const std::function<bool(SSL_CTX&)>& setup_ssl_ctx)
    : httplib::SSLServer(setup_ssl_ctx), limits_(limits), table_(limits_) {}

void GuardedServer::Shutdown() {
  // The flag comes first, so a connection admitted just after ShutdownAll has gone through the set
  // still stops at its next wait.
  stopping_ = true;
  table_.ShutdownAll();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  const std::string peer = PeerIp(sock);
  // Over a limit: closed before anything is spent on it, so its thread is
  // free for the next connection at once.
  if (stopping_ || !table_.Admit(peer, sock)) {
    ::close(sock);
    return false;
  }
  ConnectionScope connection;
  // Every wait below is a poll with a deadline, never a blocking call.
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  const auto first_deadline = Clock::now() + std::chrono::seconds(limits_.first_request_timeout_s);
  SSL* ssl = SSL_new(ssl_context());
  bool ok = ssl != nullptr && SSL_set_fd(ssl, sock) == 1;
  while (ok) {
    ERR_clear_error();
    const int rc = SSL_accept(ssl);
    if (rc == 1) break;
    const int err = SSL_get_error(ssl, rc);
    const short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    ok = events != 0 && WaitFor(sock, events, first_deadline, stopping_);
  }
  bool answered = ok;
  if (ok) {
    size_t served = 0;
    for (;;) {
      // Before the first request a connection may wait less long than
      // between requests: one that never asks costs a thread.
      const auto idle_deadline =
          served == 0 ? first_deadline : Clock::now() + std::chrono::seconds(limits_.keep_alive_timeout_s);
      if (SSL_pending(ssl) == 0 && !WaitFor(sock, POLLIN, idle_deadline, stopping_)) break;
      if (svr_sock_ == INVALID_SOCKET) break;
      TlsStream strm(ssl, sock, limits_, stopping_);
      bool closed = false;
      {
        CurrentStreamScope scope(&strm);
        answered = process_request(strm, false, closed, [ssl](httplib::Request& req) { req.ssl = ssl; });
      }
      // Flush stands first so that it runs even when the request failed, and what was written
      // still goes out.
      answered = strm.Flush() && answered;
      ++served;
      if (!answered || closed) break;
    }
    // A close_notify only where the exchange ended cleanly; it must not
    // wait on a peer that stopped reading.
    if (answered) SSL_shutdown(ssl);
  }
  ERR_clear_error();
  // Freed before the socket closes, so that nothing holding the
  // descriptor's number can act on a reused one.
  SSL_free(ssl);
  // Must come before close: the system may give the number to a new connection at once, and
  // ShutdownAll could then cut that one off.
  table_.Leave(peer, sock);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return answered;
}

// Runs the requests in bytes one after another as a single connection, with no TLS or admission,
// and returns their answers joined together.
std::string MemoryServer::Serve(const std::string& bytes) {
  ConnectionScope connection;
  std::string out;
  size_t offset = 0;
  while (offset < bytes.size()) {
    MemoryStream strm(bytes, &offset, &out, limits_);
    bool closed = false;
    bool answered;
    {
      CurrentStreamScope scope(&strm);
      answered = process_request(strm, false, closed, nullptr);
    }
    if (!answered || closed || strm.ended()) break;
  }
  return out;
}

}  // namespace calyra::bmc
