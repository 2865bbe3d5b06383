// What a Redfish client expects of the service around its resources: the
// standard documents, methods, request and response headers, HEAD, PATCH and
// creation through a collection's Members. One table per family.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "BmcTestSupport.h"

namespace calyra::bmc::test {
namespace {

using nlohmann::json;

constexpr const char* kSystem = "/redfish/v1/Systems/1";

// The message ids of an error body, or of the annotations beside a resource;
// empty when the body has neither.
std::vector<std::string> MessageIds(const std::string& body) {
  std::vector<std::string> ids;
  // No exceptions: text that is not JSON gives a discarded value, which is not an object, so the
  // result is an empty list.
  json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return ids;
  // An error keeps its messages inside "error"; a successful PATCH that skipped some properties
  // puts them at the top level of the resource.
  const json& holder = doc.contains("error") ? doc["error"] : doc;
  if (!holder.is_object() || !holder.contains("@Message.ExtendedInfo")) return ids;
  for (const json& m : holder["@Message.ExtendedInfo"]) {
    std::string id = m.value("MessageId", "");
    // Keeps what follows the last dot: "Base.1.16.PropertyUnknown" gives "PropertyUnknown".
    // Without a dot, npos + 1 wraps to 0 and the whole id is kept.
    ids.push_back(id.substr(id.rfind('.') + 1));
  }
  return ids;
}

// Needs an "error" object with a code and at least one extended message. The order of the tests
// matters, as doc["error"] may be looked up only once the key is known to exist.
bool IsRedfishError(const HttpResult& r) {
  json doc = json::parse(r.body, nullptr, false);
  return doc.is_object() && doc.contains("error") && doc["error"].contains("code") && !MessageIds(r.body).empty();
}

// A small mockup of our own, so the cases do not depend on what the built-in
// one describes.
class ProtocolTest : public EmulatorTest {
 protected:
  void SetUp() override { Start(false); }
  // Separate from SetUp so that a test can stop the emulator and start it again with a metadata
  // document. A second call writes the same files again into the same folder.
  void Start(bool own_metadata) {
    const auto root = mockup_.path() / "redfish" / "v1";
    // The root claims all its query features as true, so a test can tell whether the service
    // passes the claims on or replaces them. In these initializers a list of pairs that begin with
    // a string becomes an object, and other lists become arrays.
    WriteFile(root / "index.json", json{{"@odata.id", "/redfish/v1"},
                                        {"@odata.type", "#ServiceRoot.v1_15_0.ServiceRoot"},
                                        {"Id", "RootService"},
                                        {"ProtocolFeaturesSupported",
                                         {{"ExpandQuery", {{"ExpandAll", true}, {"Levels", true}}},
                                          {"SelectQuery", true},
                                          {"OnlyMemberQuery", true}}},
                                        {"Systems", {{"@odata.id", "/redfish/v1/Systems"}}},
                                        {"Links", {{"Sessions", {{"@odata.id", "/redfish/v1/SessionService/Sessions"}}}}}}
                                       .dump());
    // The extra braces around the member make Members an array holding one object.
    WriteFile(root / "Systems" / "index.json",
              json{{"@odata.id", "/redfish/v1/Systems"},
                   {"@odata.type", "#ComputerSystemCollection.ComputerSystemCollection"},
                   {"Members", {{{"@odata.id", kSystem}}}},
                   {"Members@odata.count", 1}}
                  .dump());
    // Gives the PATCH tests a property of each kind: AssetTag is a free string,
    // BootSourceOverrideTarget is limited by the list beside it, Id and the Memory link are
    // read-only.
    WriteFile(root / "Systems" / "1" / "index.json",
              json{{"@odata.id", kSystem},
                   {"@odata.type", "#ComputerSystem.v1_20_0.ComputerSystem"},
                   {"Id", "1"},
                   {"AssetTag", ""},
                   {"Boot", {{"BootSourceOverrideTarget", "None"},
                             {"BootSourceOverrideTarget@Redfish.AllowableValues", {"None", "Pxe", "Hdd"}},
                             {"BootSourceOverrideEnabled", "Disabled"}}},
                   {"Memory", {{"@odata.id", "/redfish/v1/Systems/1/Memory"}}}}
                  .dump());
    WriteFile(root / "Systems" / "1" / "Memory" / "index.json",
              json{{"@odata.id", "/redfish/v1/Systems/1/Memory"},
                   {"@odata.type", "#MemoryCollection.MemoryCollection"},
                   {"Members", json::array()}}
                  .dump());
    if (own_metadata) WriteFile(root / "$metadata" / "index.xml", "<edmx:Edmx Version=\"4.0\">mockup's own</edmx:Edmx>");
    Config cfg;
    cfg.mockup_dir = mockup_.path();
    StartWith(cfg);
  }
  // Sends the default account's credentials; tests of anonymous access use client() directly.
  // Headers come before the body here, the other way round from Request().
  HttpResult Call(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
                  const std::string& body = "") {
    return client().Request(method, path, body, headers, DefaultAccount());
  }
  // Fetches the resource anew, so the tag belongs to its state at the time of the call.
  std::string ETagOf(const std::string& path) { return Call("GET", path).header("etag"); }

  // Belongs to the fixture because the folder has to outlast Start() and serve a restarted
  // emulator too.
  TempDir mockup_;
};

// Of the paths listed, just the Systems collection asks for credentials; the version document, the
// root, the service document and the metadata are open. A 401 still has to come as JSON.
TEST_F(ProtocolTest, StandardDocumentsNeedNoCredentials) {
  struct Case {
    const char* path;
    long status;
    const char* type;  // start of the Content-Type
  } cases[] = {
      {"/redfish", 200, "application/json"},
      {"/redfish/", 200, "application/json"},
      {"/redfish/v1", 200, "application/json"},
      {"/redfish/v1/", 200, "application/json"},
      {"/redfish/v1/odata", 200, "application/json"},
      {"/redfish/v1/$metadata", 200, "application/xml"},
      {"/redfish/v1/Systems", 401, "application/json"},
  };
  for (const Case& c : cases) {
    HttpResult r = client().Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    // Compares the start of the value, so a charset parameter after the type is accepted.
    EXPECT_EQ(r.header("content-type").rfind(c.type, 0), 0u) << c.path << ": " << r.header("content-type");
  }
  EXPECT_EQ(json::parse(client().Get("/redfish").body)["v1"], "/redfish/v1/");
  // Unknown parameters are ignored; the query features the mockup claims
  // are declared as this service has them: none.
  for (const char* query : {"?colour=blue", "?only"})
    EXPECT_EQ(Call("GET", std::string("/redfish/v1/Systems") + query).status, 200) << query;
  // The folder's root says true for these; the service must answer with what it really supports.
  json features = json::parse(client().Get("/redfish/v1/").body)["ProtocolFeaturesSupported"];
  EXPECT_EQ(features["SelectQuery"], false);
  EXPECT_EQ(features["OnlyMemberQuery"], false);
  EXPECT_EQ(features["ExpandQuery"]["ExpandAll"], false);

  // The service document lists the root's resources, the metadata document
  // the schemas the mockup uses, made from the mockup when it has none.
  json odata = json::parse(client().Get("/redfish/v1/odata").body);
  EXPECT_EQ(odata["@odata.context"], "/redfish/v1/$metadata");
  // A set, because the order in which the document lists its resources does not matter.
  std::set<std::string> urls;
  for (const json& v : odata["value"]) urls.insert(v["url"].get<std::string>());
  // The session collection appears although the root names it under Links rather than as a
  // property of its own.
  EXPECT_EQ(urls, (std::set<std::string>{"/redfish/v1/", "/redfish/v1/Systems", "/redfish/v1/SessionService/Sessions"}));
  const std::string metadata = client().Get("/redfish/v1/$metadata").body;
  // The first two come from @odata.type values in the folder. No file there mentions the Session
  // schema, so the service adds it for its own resources. The last takes its version from the
  // root's type, "#ServiceRoot.v1_15_0.ServiceRoot".
  for (const char* ns : {"Namespace=\"ComputerSystem.v1_20_0\"", "Namespace=\"MemoryCollection\"",
                         "Namespace=\"Session.v1_6_0\"",
                         "Extends=\"ServiceRoot.v1_15_0.ServiceContainer\""})
    EXPECT_NE(metadata.find(ns), std::string::npos) << ns;
}

TEST_F(ProtocolTest, MockupMetadataIsServedAsGiven) {
  // SetUp has already started an emulator without the file; it has to be stopped before Start()
  // brings up another one.
  emu_->stop();
  Start(true);
  // The comparison is exact, so the folder's document must come through unchanged, with no
  // generated parts mixed in.
  EXPECT_EQ(client().Get("/redfish/v1/$metadata").body, "<edmx:Edmx Version=\"4.0\">mockup's own</edmx:Edmx>");
}

TEST_F(ProtocolTest, MethodsAndStatusCodes) {
  // Allow differs by resource: the system takes PATCH, the session collection takes POST, the
  // others listed are read-only. A missing resource gives 404 whatever the method, and an unknown
  // method gives 501; neither carries Allow. Query options that start with $ are refused with 501,
  // while unknown ones without it are ignored.
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* allow;  // expected Allow, or nullptr for none
  } cases[] = {
      {"PUT", kSystem, 405, "GET, HEAD, PATCH"},
      {"DELETE", kSystem, 405, "GET, HEAD, PATCH"},
      {"POST", "/redfish/v1/Systems", 405, "GET, HEAD"},
      {"PATCH", "/redfish/v1/Systems/1/Memory", 405, "GET, HEAD"},
      {"DELETE", "/redfish/v1", 405, "GET, HEAD"},
      {"POST", "/redfish/v1/odata", 405, "GET, HEAD"},
      {"PUT", "/redfish/v1/SessionService/Sessions", 405, "GET, HEAD, POST"},
      {"GET", "/redfish/v1/Systems/2", 404, nullptr},
      {"PATCH", "/redfish/v1/Systems/2", 404, nullptr},
      {"GET", "/redfish/v1/Systems?$expand=.", 501, nullptr},
      {"GET", "/redfish/v1/Systems?$top=1", 501, nullptr},
      {"FROB", kSystem, 501, nullptr},
      {"TRACE", kSystem, 501, nullptr},
  };
  for (const Case& c : cases) {
    HttpResult r = Call(c.method, c.path);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(r.status, c.status);
    // An absent header reads as an empty string, so nullptr in the table demands that no Allow was
    // sent.
    EXPECT_EQ(r.header("allow"), c.allow ? c.allow : "");
    EXPECT_TRUE(IsRedfishError(r)) << r.body;
  }
  // The library cannot read on after a method it does not know; the client
  // is told to close, and its next request is answered normally.
  EXPECT_EQ(Call("FROB", kSystem).header("connection"), "close");
  // Shows that the refusal ended one connection and not the service.
  EXPECT_EQ(Call("GET", kSystem).status, 200);
  // So does the library's own refusal, which still carries an error body.
  HttpResult too_long = Call("GET", "/redfish/v1/" + std::string(9000, 'a'));
  // 9000 characters make the path too long for the HTTP library, which refuses it before the
  // request reaches the resource code.
  EXPECT_EQ(too_long.status, 414);
  EXPECT_TRUE(IsRedfishError(too_long)) << too_long.body;
  EXPECT_EQ(too_long.header("connection"), "close");
  EXPECT_EQ(Call("GET", kSystem).status, 200);
}

TEST_F(ProtocolTest, RequestHeaders) {
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"Accept json", {"Accept: application/json"}, 200},
      {"Accept json with charset", {"Accept: application/json;charset=utf-8"}, 200},
      {"Accept anything", {"Accept: */*"}, 200},
      {"Accept application/*", {"Accept: application/*"}, 200},
      {"Accept with q-values", {"Accept: text/html, application/json;q=0.5, */*;q=0.1"}, 200},
      {"Accept no JSON", {"Accept: text/html"}, 406},
      {"Accept XML only", {"Accept: application/xml"}, 406},
      {"Accept JSON refused by q=0", {"Accept: application/json;q=0, text/html"}, 406},
      {"OData-Version 4.0", {"OData-Version: 4.0"}, 200},
      {"OData-Version 4.1", {"OData-Version: 4.1"}, 412},
  };
  for (const Case& c : cases) {
    HttpResult r = Call("GET", kSystem, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status != 200) {
      EXPECT_TRUE(IsRedfishError(r)) << c.what << ": " << r.body;
    }
  }
  // $metadata is XML: an Accept allowing only JSON refuses it.
  EXPECT_EQ(client().Request("GET", "/redfish/v1/$metadata", "", {"Accept: application/xml"}).status, 200);
  // The same Accept value that suits every JSON resource is wrong here, because the answer depends
  // on the type of the document asked for.
  EXPECT_EQ(client().Request("GET", "/redfish/v1/$metadata", "", {"Accept: application/json"}).status, 406);

  const std::string patch = R"({"AssetTag": "a"})";
  // The refused rows must be turned down before the body is applied. The accepted ones set
  // AssetTag to "a", which is the state the tag checks below start from.
  struct BodyCase {
    const char* what;
    std::vector<std::string> headers;
    long status;
  } body_cases[] = {
      {"text body", {"Content-Type: text/plain"}, 415},
      {"form body", {"Content-Type: application/x-www-form-urlencoded"}, 415},
      {"JSON with charset", {"Content-Type: application/json;charset=utf-8"}, 200},
      {"stale If-Match", {"If-Match: \"0000000000000000\""}, 412},
      {"If-Match any", {"If-Match: *"}, 200},
  };
  for (const BodyCase& c : body_cases) {
    HttpResult r = Call("PATCH", kSystem, c.headers, patch);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status != 200) {
      EXPECT_TRUE(IsRedfishError(r)) << c.what << ": " << r.body;
    }
  }
  // The tag of the current representation passes; after the change it is stale.
  const std::string etag = ETagOf(kSystem);
  // An empty tag would make the If-Match header below meaningless, so the test stops here.
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(Call("PATCH", kSystem, {"If-Match: " + etag}, R"({"AssetTag": "b"})").status, 200);
  // The same tag as one line earlier: the change to "b" has replaced it, so this write comes too
  // late.
  EXPECT_EQ(Call("PATCH", kSystem, {"If-Match: " + etag}, R"({"AssetTag": "c"})").status, 412);
  // Still "b", so the refused write changed nothing.
  EXPECT_EQ(json::parse(Call("GET", kSystem).body)["AssetTag"], "b");
  // If-None-Match: the current tag answers 304 with no body, an old one the resource.
  HttpResult unchanged = Call("GET", kSystem, {"If-None-Match: " + ETagOf(kSystem)});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  // This tag dates from when AssetTag was "a" and no longer matches, so the full resource is sent.
  EXPECT_EQ(Call("GET", kSystem, {"If-None-Match: " + etag}).status, 200);
}

// Takes a GET as the reference and requires HEAD to send the same headers with an empty body.
TEST_F(ProtocolTest, ResponseHeadersAndHead) {
  HttpResult get = Call("GET", kSystem);
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.header("odata-version"), "4.0");
  EXPECT_EQ(get.header("content-type").rfind("application/json", 0), 0u);
  EXPECT_EQ(get.header("allow"), "GET, HEAD, PATCH");
  EXPECT_FALSE(get.header("cache-control").empty());
  EXPECT_FALSE(get.header("etag").empty());
  // Derived from the resource's @odata.type: "#ComputerSystem.v1_20_0.ComputerSystem" loses the #
  // and the last part, and what remains names the schema file.
  EXPECT_EQ(get.header("link"), "<http://redfish.dmtf.org/schemas/v1/ComputerSystem.v1_20_0.json>; rel=describedby");
  // Each resource has its own tag.
  EXPECT_NE(ETagOf("/redfish/v1/Systems"), get.header("etag"));

  HttpResult head = Call("HEAD", kSystem);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  for (const char* h : {"odata-version", "content-type", "allow", "cache-control", "etag", "link"})
    EXPECT_EQ(head.header(h), get.header(h)) << h;
  // HEAD sends no body but must announce the length that GET would send.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(client().Request("HEAD", "/redfish/v1/").status, 200);
  // HEAD follows the same access rules as GET: the root is open, the system is not.
  EXPECT_EQ(client().Request("HEAD", kSystem).status, 401);
  EXPECT_EQ(Call("HEAD", "/redfish/v1/Systems/2").status, 404);

  // Errors carry the protocol headers too.
  HttpResult missing = Call("GET", "/redfish/v1/Systems/2");
  EXPECT_EQ(missing.header("odata-version"), "4.0");
  EXPECT_EQ(missing.header("content-type").rfind("application/json", 0), 0u);
}

TEST_F(ProtocolTest, PatchAppliesTheWritableAndReportsTheRest) {
  // The rows run in order against one emulator, so each builds on the state the last one left:
  // "rack-7" from the first row stays until the mixed row writes "rack-8". A PATCH succeeds when
  // at least one property could be applied, and the others are then reported beside the resource;
  // if none could be applied, the answer is 400.
  struct Case {
    const char* what;
    std::string body;
    long status;
    // Must be listed alphabetically, because the ids found are sorted before the comparison.
    std::vector<std::string> messages;  // in the error, or beside the resource
    const char* asset_tag;              // AssetTag afterwards
  } cases[] = {
      {"writable", R"({"AssetTag": "rack-7"})", 200, {}, "rack-7"},
      {"nested writable", R"({"Boot": {"BootSourceOverrideTarget": "Pxe"}})", 200, {}, "rack-7"},
      {"not an allowed value", R"({"Boot": {"BootSourceOverrideTarget": "Floppy"}})", 400, {"PropertyValueNotInList"},
       "rack-7"},
      {"allowed values' wrong type", R"({"Boot": {"BootSourceOverrideTarget": 3}})", 400, {"PropertyValueNotInList"},
       "rack-7"},
      {"unknown", R"({"Colour": "blue"})", 400, {"PropertyUnknown"}, "rack-7"},
      {"read-only", R"({"Id": "2"})", 400, {"PropertyNotWritable"}, "rack-7"},
      {"nested read-only", R"({"Memory": {"@odata.id": "/x"}})", 400, {"PropertyNotWritable"}, "rack-7"},
      {"wrong type", R"({"AssetTag": 7})", 400, {"PropertyValueTypeError"}, "rack-7"},
      {"mixed", R"({"Id": "2", "AssetTag": "rack-8", "Colour": "blue"})", 200,
       {"PropertyNotWritable", "PropertyUnknown"}, "rack-8"},
      {"empty", "{}", 400, {"EmptyJSON"}, "rack-8"},
      {"not an object", "[1]", 400, {"MalformedJSON"}, "rack-8"},
      {"not JSON", "{\"AssetTag\": ", 400, {"MalformedJSON"}, "rack-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpResult r = Call("PATCH", kSystem, {}, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    std::vector<std::string> ids = MessageIds(r.body);
    // The order in which the service reports its messages is not part of the test.
    std::sort(ids.begin(), ids.end());
    // For a plain success both lists are empty, so stray messages in a 200 answer fail here.
    EXPECT_EQ(ids, c.messages) << r.body;
    if (r.status == 200) {
      // The answer is the resource as it now is, with its new tag.
      EXPECT_EQ(json::parse(r.body)["@odata.id"], kSystem);
      // In the mixed case the answer carries messages that a later GET does not, yet the tags must
      // agree: the tag describes the resource and not the annotations.
      EXPECT_EQ(r.header("etag"), ETagOf(kSystem));
    } else {
      EXPECT_TRUE(IsRedfishError(r));
    }
    // Reads the resource again after every row, since a refused PATCH must leave the stored values
    // alone as well as answer with an error.
    json now = json::parse(Call("GET", kSystem).body);
    EXPECT_EQ(now["AssetTag"], c.asset_tag);
    EXPECT_EQ(now["Id"], "1");
    // Messages belong to the one answer and must not be stored with the resource.
    EXPECT_FALSE(now.contains("@Message.ExtendedInfo"));
  }
  // Set by the second row; the later attempts with "Floppy" and 3 must not have touched it.
  EXPECT_EQ(json::parse(Call("GET", kSystem).body)["Boot"]["BootSourceOverrideTarget"], "Pxe");
}

TEST_F(ProtocolTest, PostToTheSessionCollectionOrItsMembers) {
  const std::string login = json{{"UserName", DefaultAccount().user}, {"Password", DefaultAccount().password}}.dump();
  // Posting to a collection's Members has to act like posting to the collection itself.
  for (const char* path : {"/redfish/v1/SessionService/Sessions", "/redfish/v1/SessionService/Sessions/Members"}) {
    SCOPED_TRACE(path);
    HttpResult r = client().Request("POST", path, login);
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string location = r.header("location");
    EXPECT_EQ(location.rfind("/redfish/v1/SessionService/Sessions/", 0), 0u) << location;
    // The new session has one address, under the collection, whichever path was used to create it.
    EXPECT_EQ(location.find("/Members"), std::string::npos) << location;
    EXPECT_EQ(client().GetWithToken(location, r.header("x-auth-token")).status, 200);
  }
  HttpResult members = Call("GET", "/redfish/v1/SessionService/Sessions/Members");
  // Members exists for creation alone, so reading it is 405 and not 404.
  EXPECT_EQ(members.status, 405);
  EXPECT_EQ(members.header("allow"), "POST");
}

// What an independent Redfish protocol check asserts: a GET's body is
// ignored; a path with nothing behind it is 404 whatever Accept says; a PATCH
// of only OData annotations is NoOperation.
TEST_F(ProtocolTest, ProtocolCheckAssertions) {
  const std::string head = "GET /redfish/v1/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::string body = R"({"ignored": true})";
  // Two on one connection: the first one's body is not read as the second.
  const std::string reply = RawExchange(
      emu_->port(), head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + head +
                        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply.substr(0, 200);
  const size_t second = reply.find("HTTP/1.1 ", 1);
  ASSERT_NE(second, std::string::npos) << reply.substr(0, 400);
  EXPECT_EQ(reply.compare(second, 13, "HTTP/1.1 200 "), 0) << reply.substr(second, 200);

  struct Case {
    const char* what;
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    std::string body;
    long status;
    const char* message;  // bare id, or nullptr
  } cases[] = {
      {"yaml of nothing", "GET", "/redfish/v1/openapi.yaml", {"Accept: application/yaml"}, "", 404, "ResourceMissingAtURI"},
      {"yaml with charset of nothing", "GET", "/redfish/v1/openapi.yaml", {"Accept: application/yaml;charset=utf-8"}, "",
       404, "ResourceMissingAtURI"},
      {"yaml of a resource", "GET", kSystem, {"Accept: application/yaml"}, "", 406, "GeneralError"},
      {"only @odata.id of a system", "PATCH", kSystem, {}, R"({"@odata.id": "/redfish/v1/Systems/2"})", 400, "NoOperation"},
      {"only annotations of a session service", "PATCH", "/redfish/v1/SessionService", {},
       R"({"@odata.etag": "x", "SessionTimeout@odata.type": "#Int64"})", 400, "NoOperation"},
      {"an annotation beside a property", "PATCH", kSystem, {}, R"({"@odata.id": "/redfish/v1/Systems/1", "AssetTag": "z"})",
       200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpResult r = Call(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.message != nullptr) {
      const auto ids = MessageIds(r.body);
      EXPECT_EQ(ids, std::vector<std::string>{c.message}) << r.body;
    }
  }
}

// An answer's status line, headers and body leave as one TLS record: sent
// apart, the body's small segment waits behind the headers' for the
// client's delayed ACK wherever a TCP stack on the way applies Nagle's rule
// (about 40 ms an exchange to firmware through QEMU's user network). An
// interim answer still leaves before the service reads on.
TEST_F(ProtocolTest, AnAnswerLeavesAsOneRecordAndAnInterimOneAtOnce) {
  const std::string host = "Host: 127.0.0.1\r\nConnection: close\r\n";
  const auto root = RawRecords(emu_->port(), "GET /redfish/v1/ HTTP/1.1\r\n" + host + "\r\n");
  ASSERT_EQ(root.size(), 1u) << (root.empty() ? "no answer" : root[0].substr(0, 200));
  const size_t end = root[0].find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(root[0].rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_TRUE(json::accept(root[0].substr(end + 4))) << root[0].substr(end + 4, 200);

  const Basic who = DefaultAccount();
  const std::string body = json{{"UserName", who.user}, {"Password", who.password}}.dump();
  const auto login = RawRecords(emu_->port(),
                                "POST /redfish/v1/SessionService/Sessions HTTP/1.1\r\n" + host +
                                    "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n",
                                body);
  // The body goes only once the interim answer has come: held back, neither
  // side would send and the exchange would end in the client's time-out.
  ASSERT_GE(login.size(), 2u) << (login.empty() ? "no interim answer" : login[0]);
  EXPECT_EQ(login[0], "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(login[1].rfind("HTTP/1.1 201 ", 0), 0u) << login[1].substr(0, 200);
  EXPECT_EQ(login.size(), 2u);
}

// The inventory resource of the built-in mockup, as the driver uses it.
class InventoryProtocolTest : public EmulatorTest {
 protected:
  // An empty configuration names no mockup folder, so the built-in mockup is served.
  void SetUp() override { StartWith({}); }
};

// The built-in mockup's accounts: a PATCH of only an account's @odata.id.
TEST_F(InventoryProtocolTest, AccountPatchOfOnlyAnnotationsIsNoOperation) {
  HttpResult r = client().Request("PATCH", "/redfish/v1/AccountService/Accounts/1",
                                  R"({"@odata.id": "/redfish/v1/AccountService/Accounts/1"})", {}, DefaultAccount());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(MessageIds(r.body), std::vector<std::string>{"NoOperation"}) << r.body;
}

TEST_F(InventoryProtocolTest, PatchHonoursIfMatch) {
  constexpr const char* kInventory = "/redfish/v1/Oem/Orvik/InventoryData";
  HttpResult get = client().Get(kInventory, DefaultAccount());
  ASSERT_EQ(get.status, 200);
  const std::string etag = get.header("etag");
  ASSERT_FALSE(etag.empty());
  // HEAD must give the same tag, so that a client can fetch it without the body.
  EXPECT_EQ(client().Request("HEAD", kInventory, "", {}, DefaultAccount()).header("etag"), etag);
  // Its OEM schema is published nowhere, so no Link claims one.
  EXPECT_EQ(get.header("link"), "");

  const std::string done = R"({"BootComplete": true})";
  HttpResult stale = client().Request("PATCH", kInventory, done, {"If-Match: \"0123456789abcdef\""}, DefaultAccount());
  EXPECT_EQ(stale.status, 412);
  EXPECT_TRUE(IsRedfishError(stale));
  // The flag is read from the emulator itself, which shows that the 412 came before any effect.
  EXPECT_FALSE(emu_->boot_complete());
  // Answers 204 without a body, unlike a PATCH of the system, which returns the changed resource
  // with 200.
  EXPECT_EQ(client().Request("PATCH", kInventory, done, {"If-Match: " + etag}, DefaultAccount()).status, 204);
  EXPECT_TRUE(emu_->boot_complete());
}

}  // namespace
}  // namespace calyra::bmc::test
