// Credentials never reach a report, a HAR file, a trace copy or a test log.
// Everything the simulator keeps passes through here first.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace calyra::sim {

inline constexpr const char *kRedacted = "<redacted>";

class Redactor {
 public:
  // Secrets known to this run (the password, and the forms it takes on the
  // wire); every later Scrub() removes them wherever they appear.
  void AddSecret(const std::string &secret);
  // Removes every known secret from text.
  std::string Scrub(std::string text) const;
  void ScrubInPlace(std::string &text) const;
  // Whether Scrub would change text: most text holds no secret and need not
  // be copied to be scrubbed.
  bool HoldsSecret(std::string_view text) const;
  // A header value, redacted outright for credential headers.
  std::string HeaderValue(std::string_view name, std::string_view value) const;
  // The same, written into out (which keeps its room).
  void HeaderValueInto(std::string_view name, std::string_view value, std::string &out) const;
  // A body: JSON members whose names speak of passwords or tokens are
  // redacted, then known secrets are scrubbed.
  std::string Body(std::string body) const;

  static bool IsCredentialHeader(std::string_view name);

 private:
  std::vector<std::string> secrets_;
};

}  // namespace calyra::sim
