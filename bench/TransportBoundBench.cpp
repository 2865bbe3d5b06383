// Memory the hosted transport holds for a hostile answer: peak resident
// growth of this process while one exchange receives a 200 MB body (with
// and without a Content-Length), set beside an answer exactly at the body
// bound, which the transport takes and copies into pool.
//
//   calyra_transport_bound_bench
//
// Prints one line per case: status, peak RSS growth in MiB. The peak is
// the kernel's high-water mark, reset before each case.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "CertificateStore.h"
#include "Guids.h"
#include "Machine.h"
#include "RestTransport.h"
#include "ScriptedTlsServer.h"
#include "TransportLimits.h"

namespace {

using namespace calyra::host;
using namespace calyra::host::test;

// Scans the status file for the line that starts with the field name and reads the number after
// it: "VmRSS:   20480 kB" gives 20480, as strtol skips the padding and stops at the unit. An
// unreadable file or an absent field gives -1.
long StatusKiB(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon makes the whole field name match, not just the start of a longer one.
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

// Writing "5" to clear_refs sets the kernel's peak back to the current resident size. On false the
// old peak stands, and main prints a note and carries on.
bool ResetPeak() {
  const int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, "5", 1) == 1;
  close(fd);
  return ok;
}

}  // namespace

int main() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("calyra-bound-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::path cert, key;
  MakeRsaCertificate(dir, &cert, &key);

  Machine machine;
  machine.MakeCurrent();
  CertificateStore store(machine.RuntimeServices(), machine.pool());
  std::ifstream pem(cert, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(pem)), {});
  // The transport below draws its certificates from this store, so the server's certificate has to
  // be enrolled before the first exchange.
  if (store.Enroll(gRedfishDefaultCertGuid, bytes) != EFI_SUCCESS) return 1;

  struct Case {
    const char *name;
    std::string head;
    uint64_t body;
  };
  constexpr uint64_t kHuge = 200'000'000;
  const Case cases[] = {
      {"200 MB, unannounced", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", kHuge},
      {"200 MB, announced", "HTTP/1.1 200 OK\r\nContent-Length: 200000000\r\n\r\n", kHuge},
      {"at the bound, announced",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxResponseBodyBytes) + "\r\n\r\n",
       kMaxResponseBodyBytes},
      {"at the bound, unannounced", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", kMaxResponseBodyBytes},
  };
  std::printf("body bound %zu MiB\n", kMaxResponseBodyBytes >> 20);
  for (const Case &c : cases) {
    // Each case gets its own server and transport, so no connection carries over from the one
    // before.
    ScriptedTlsOptions options;
    options.certFile = cert;
    options.keyFile = key;
    options.answer = [&c](ScriptedWriter &w) {
      // One 64 KiB chunk is sent repeatedly, so the sender never builds the whole body in memory,
      // which could swamp the figure being measured. 200,000,000 bytes take 3051 full chunks and a
      // last one of 49,664.
      const std::string chunk(1 << 16, 'x');
      if (!w.Write(c.head)) return;
      for (uint64_t left = c.body; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        // A failed write ends the answer early, as when the other side hangs up before the whole
        // body is sent.
        if (!w.Write(std::string_view(chunk.data(), n))) return;
        left -= n;
      }
    };
    ScriptedTlsServer server(options);
    RestTransportOptions to;
    // The request URL keeps the link-local address; this entry sends its connection to the
    // scripted server's port on loopback.
    to.endpoints["169.254.0.17:443"] = "127.0.0.1:" + std::to_string(server.port());
    RestTransport transport(machine.pool(), [&store] { return store.X509Certificates(); }, to);

    std::u16string url = u"https://169.254.0.17/redfish/v1/";
    EFI_HTTP_REQUEST_DATA data{HttpMethodGet, url.data()};
    EFI_HTTP_MESSAGE request{};
    request.Data.Request = &data;
    EFI_HTTP_MESSAGE response{};

    // The reset comes after the server and transport are built, so their setup is not counted as
    // growth.
    if (!ResetPeak()) std::printf("(peak cannot be reset: figures include earlier cases)\n");
    const long before = StatusKiB("VmRSS");
    const EFI_STATUS status = transport.SendReceive(&request, &response);
    // Growth is this peak less the resident size before the exchange: 53248 KiB against 20480 KiB
    // prints as 32.0 MiB.
    const long peak = StatusKiB("VmHWM");
    std::printf("%-28s status 0x%llx  peak RSS growth %.1f MiB  %s\n", c.name,
                static_cast<unsigned long long>(status), (peak - before) / 1024.0,
                transport.exchanges().back().error.c_str());
    // A successful answer leaves pool blocks with the caller. Header names and values are freed
    // before the array, since they are reached through it.
    if (!EFI_ERROR(status)) {
      for (UINTN i = 0; i < response.HeaderCount; ++i) {
        (void)machine.pool().Free(response.Headers[i].FieldName);
        (void)machine.pool().Free(response.Headers[i].FieldValue);
      }
      if (response.Headers) (void)machine.pool().Free(response.Headers);
      if (response.Body) (void)machine.pool().Free(response.Body);
      (void)machine.pool().Free(response.Data.Response);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
