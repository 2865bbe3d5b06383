// A Redfish-like inventory document of about the asked size, made from a
// fixed seed so every run and every machine measures the same bytes.
#include "gen_inventory.h"

#include <cstdio>
#include <random>

// Appends whole device entries until the text reaches targetBytes, then closes the list, so the
// result runs past the target by at most one entry plus the closing text. A target no longer than
// the opening text gives an empty Devices list.
std::string MakeInventory(size_t targetBytes, uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](std::initializer_list<const char *> l) { return *(l.begin() + rng() % l.size()); };
  std::string s = "{\n\t\"@odata.id\": \"/redfish/v1/Oem/Orvik/InventoryData\",\n\t\"Id\": \"InventoryData\",\n\t\"Devices\": [";
  // An entry has to fit in here with its terminator: snprintf would cut a longer one short and
  // leave broken JSON.
  char buf[768];
  for (unsigned i = 0; s.size() < targetBytes; ++i) {
    snprintf(buf, sizeof buf,
             "%s\n\t\t{\"@odata.id\": \"/redfish/v1/Systems/1/Devices/%u\", \"Id\": \"%u\", \"Type\": \"%s\", "
             "\"Manufacturer\": \"%s\", \"SerialNumber\": \"SN%08X\", \"PartNumber\": \"PN-%04u-%c\", "
             "\"CapacityMiB\": %u, \"SpeedMHz\": %u, \"Voltage\": %u.%02u, \"Enabled\": %s, \"Location\": null, "
             "\"Status\": {\"State\": \"Enabled\", \"Health\": \"%s\"}, \"Tags\": [\"rack-%u\", \"slot\\t%u\"]}",
             i ? "," : "", i, i, pick({"Processor", "Dimm", "Disk", "NIC", "PSU", "Fan"}),
             pick({"Contoso", "Fabrikam", "Northwind", "Tailspin"}), (unsigned)rng(), (unsigned)(rng() % 10000),
             (char)('A' + rng() % 26), (unsigned)(rng() % 1048576), (unsigned)(rng() % 5000), (unsigned)(rng() % 13),
             (unsigned)(rng() % 100), rng() % 2 ? "true" : "false", pick({"OK", "Warning", "Critical"}),
             (unsigned)(rng() % 64), (unsigned)(rng() % 32));
    s += buf;
  }
  s += "\n\t]\n}\n";
  return s;
}

// Depth 2 gives {"a":[1,{"a":[1,0]}]} and depth 0 just 0. Each step adds eight opening and two
// closing characters, so the length is 10 * depth + 1.
std::string MakeNested(unsigned depth) {
  std::string s;
  for (unsigned i = 0; i < depth; ++i) s += "{\"a\":[1,";
  s += "0";
  for (unsigned i = 0; i < depth; ++i) s += "]}";
  return s;
}
