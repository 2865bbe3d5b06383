// multipart/form-data reading done here rather than by the HTTP library: the
// firmware's part header puts a long run of spaces between "form-data;" and
// "name=", and the stored part must be the exact bytes that were sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace calyra::bmc {

// The boundary parameter of a multipart/form-data Content-Type, if it is one.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

enum class PartResult { Found, Malformed, Missing };

// Looks for the part whose Content-Disposition names `name`; on Found, *out
// holds the bytes between the blank line ending its header and the CRLF
// before the next delimiter.
PartResult FindPart(std::string_view body, std::string_view boundary, std::string_view name,
                    std::string* out);

}  // namespace calyra::bmc
