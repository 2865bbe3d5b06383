// The default mockup, compiled into the library by EmbedMockup.cmake.
#pragma once

#include <cstddef>
#include <string_view>

namespace calyra::bmc {

struct EmbeddedFile {
  std::string_view relative_path;  // as in the mockup folder, e.g. "Systems/1/index.json"
  std::string_view bytes;
};

extern const EmbeddedFile kEmbeddedMockup[];
extern const std::size_t kEmbeddedMockupCount;

}  // namespace calyra::bmc
