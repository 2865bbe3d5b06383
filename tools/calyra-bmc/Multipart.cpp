#include "Multipart.h"

#include <algorithm>
#include <cctype>

namespace calyra::bmc {
namespace {

std::string Lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view Unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Parameters of a header value such as `form-data;   name="x"; filename="y"`.
std::optional<std::string> Param(std::string_view value, std::string_view key) {
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    value.remove_prefix(pos + 1);
    pos = value.find(';');
    std::string_view item = Trim(value.substr(0, pos));
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (Lower(Trim(item.substr(0, eq))) == Lower(key)) return std::string(Unquote(Trim(item.substr(eq + 1))));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  std::string_view type = Trim(content_type.substr(0, content_type.find(';')));
  if (Lower(type) != "multipart/form-data") return std::nullopt;
  auto b = Param(content_type, "boundary");
  // RFC 2046 caps a boundary at 70 characters.
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  return b;
}

PartResult FindPart(std::string_view body, std::string_view boundary, std::string_view name,
                    std::string* out) {
  const std::string delim = "--" + std::string(boundary);
  // A preamble is allowed before the first delimiter; later ones follow a CRLF.
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos || (pos != 0 && (pos < 2 || body.substr(pos - 2, 2) != "\r\n"))) return PartResult::Malformed;
  const std::string next_delim = "\r\n" + delim;
  bool found = false;
  while (true) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return found ? PartResult::Found : PartResult::Missing;
    if (body.substr(pos, 2) != "\r\n") return PartResult::Malformed;
    pos += 2;
    size_t header_end = body.find("\r\n\r\n", pos);
    if (header_end == std::string_view::npos) return PartResult::Malformed;
    std::string_view headers = body.substr(pos, header_end - pos);
    size_t content_begin = header_end + 4;
    size_t content_end = body.find(next_delim, content_begin);
    if (content_end == std::string_view::npos) return PartResult::Malformed;
    std::optional<std::string> part_name;
    size_t line_start = 0;
    while (line_start <= headers.size()) {
      size_t line_end = headers.find("\r\n", line_start);
      std::string_view line = headers.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_start);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && Lower(Trim(line.substr(0, colon))) == "content-disposition") {
        std::string_view value = Trim(line.substr(colon + 1));
        if (Lower(Trim(value.substr(0, value.find(';')))) != "form-data") return PartResult::Malformed;
        part_name = Param(value, "name");
      }
      if (line_end == std::string_view::npos) break;
      line_start = line_end + 2;
    }
    if (!part_name) return PartResult::Malformed;
    // The last part of that name wins, as a form would.
    if (*part_name == name) {
      out->assign(body.substr(content_begin, content_end - content_begin));
      found = true;
    }
    pos = content_end + 2;
  }
}

}  // namespace calyra::bmc
