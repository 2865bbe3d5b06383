// Pieces shared by the emulator's own (non-mockup) resources: the answer they
// give, their entity tags and the messages of their error bodies.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace calyra::bmc {

struct ResourceAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One entry of "@Message.ExtendedInfo". The id is the bare Base registry key.
nlohmann::json BaseMessage(const std::string& key, const std::string& message, const std::string& severity = "Warning",
                           const std::string& property = "");
// The message for a PATCH of a property the client may not set: read-only
// when the resource has it, unknown otherwise.
nlohmann::json NotSettableMessage(const nlohmann::json& resource, const std::string& property);

// An error body carrying several messages; the first one names the error.
ResourceAnswer ErrorWithMessages(int status, const std::vector<nlohmann::json>& messages);
ResourceAnswer ErrorAnswer(int status, const std::string& key, const std::string& message);

// A weak entity tag derived from a resource's representation, so it changes
// exactly when what a client sees changes.
std::string EntityTag(const nlohmann::json& resource);

// A resource answered with its ETag header.
ResourceAnswer ResourceWithTag(int status, const nlohmann::json& resource);

// True when an If-Match header value (absent: empty) allows a change to a
// resource whose current tag is given. Weak and strong forms of one tag match.
bool IfMatchAllows(const std::string& if_match, const std::string& current_tag);

}  // namespace calyra::bmc
