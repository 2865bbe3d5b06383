// The emulator's connections: who may open one, how long each may sit idle
// or take over a request, and how many header lines and bytes a request may
// carry. The HTTP library parses requests; it reads them through the streams
// here, which count what passes and stop a request that is over a limit.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "BmcEmulator.h"

namespace calyra::bmc {

// Why a stream stopped a request.
enum class StreamVerdict {
  None,
  HeadersTooLarge,  // more header lines or bytes than the limits allow
  TooSlow,          // the request took longer than the request timeout
};

// A stream the HTTP library reads one request from: the bytes are counted
// as they pass (request line, header lines, then body), and once a limit is
// passed every further read fails, which the library answers as a refused
// request.
class MeteredStream : public httplib::Stream {
 public:
  explicit MeteredStream(const Limits& limits);
  ssize_t read(char* ptr, size_t size) final;
  StreamVerdict verdict() const { return verdict_; }
  // Reads and drops a body the service does not take (a GET's): n bytes,
  // or a chunked body of at most `max` bytes. False when it could not.
  bool Discard(size_t n);
  bool DiscardChunked(size_t max);
  // Sends what the stream holds of the answer; false when the peer could
  // not take it.
  virtual bool Flush() { return true; }
  // The connection ends after this request's answer.
  void End() { ended_ = true; }
  bool ended() const { return ended_; }

 protected:
  using Clock = std::chrono::steady_clock;
  // At most size bytes, waiting no later than the deadline: >0 read, 0 the
  // peer closed, <0 failed (*timed_out when the deadline passed).
  virtual ssize_t ReadSome(char* ptr, size_t size, Clock::time_point deadline, bool* timed_out) = 0;
  const Limits& limits_;
  const Clock::time_point deadline_;

 private:
  void Count(const char* p, size_t n);
  bool ReadLine(std::string* line, size_t max);
  enum class Phase { RequestLine, Headers, Body } phase_ = Phase::RequestLine;
  size_t line_length_ = 0, header_lines_ = 0, header_bytes_ = 0;
  StreamVerdict verdict_ = StreamVerdict::None;
  bool ended_ = false;
};

// The stream of the request being handled on this thread, if any.
MeteredStream* CurrentStream();

// "ip:port" of a connected socket's peer; empty when the system cannot say.
std::string PeerOf(int fd);
// A number for the connection this thread serves, new for each (0: none).
uint64_t CurrentConnection();

// A TLS connection's stream for one request. An answer's pieces (status and
// headers, then the body) leave as one TLS record where they fit in one, the
// way servers that build the whole answer first send it: written apart, the
// body's small segment waits behind a TCP stack's Nagle rule for the
// client's delayed ACK of the headers (about 40 ms a request through QEMU's
// user network to firmware). Flush() sends what is held; a read sends it
// first, so an interim answer (100 Continue) never waits behind one.
class TlsStream final : public MeteredStream {
 public:
  TlsStream(SSL* ssl, int fd, const Limits& limits, const std::atomic<bool>& stopping);
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t write(const char* ptr, size_t size) override;
  bool Flush() override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 protected:
  ssize_t ReadSome(char* ptr, size_t size, Clock::time_point deadline, bool* timed_out) override;

 private:
  ssize_t WriteNow(const char* ptr, size_t size);
  SSL* ssl_;
  int fd_;
  const std::atomic<bool>& stopping_;
  std::string held_;
};

// Bytes in memory as one kept connection, for driving the service without
// sockets: reads come from `in`, what the service writes goes to `out`.
class MemoryStream final : public MeteredStream {
 public:
  MemoryStream(const std::string& in, size_t* offset, std::string* out, const Limits& limits);
  bool is_readable() const override { return *offset_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return 0; }

 protected:
  ssize_t ReadSome(char* ptr, size_t size, Clock::time_point deadline, bool* timed_out) override;

 private:
  const std::string& in_;
  size_t* offset_;
  std::string* out_;
};

// Connections served at once, in all and per peer address.
class ConnectionTable {
 public:
  explicit ConnectionTable(const Limits& limits) : limits_(limits) {}
  // False, and nothing recorded, when the peer or the service is at its limit.
  bool Admit(const std::string& peer_ip, int fd);
  void Leave(const std::string& peer_ip, int fd);
  // Ends every connection's socket, so that no thread waits on one.
  void ShutdownAll();
  std::size_t refused() const;

 private:
  const Limits& limits_;
  mutable std::mutex mu_;
  std::map<std::string, int> per_peer_;
  std::set<int> fds_;
  std::size_t refused_ = 0;
};

// The HTTPS server: the library's, with each connection served here, under
// the limits, instead of by the library's own loop.
class GuardedServer : public httplib::SSLServer {
 public:
  GuardedServer(const Limits& limits, const std::function<bool(SSL_CTX&)>& setup_ssl_ctx);
  void Shutdown();  // ends every connection; with stop()
  const ConnectionTable& table() const { return table_; }

 private:
  bool process_and_close_socket(socket_t sock) override;
  const Limits limits_;
  ConnectionTable table_;
  std::atomic<bool> stopping_{false};
};

// The plain server the handlers are also installed on, for requests in
// memory: Serve answers the bytes as one kept connection.
class MemoryServer : public httplib::Server {
 public:
  explicit MemoryServer(const Limits& limits) : limits_(limits) {}
  std::string Serve(const std::string& bytes);

 private:
  const Limits limits_;
};

}  // namespace calyra::bmc
