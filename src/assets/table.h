// The generated asset table (see asset_gen.cpp). Internal to the asset store.
#pragma once

#include <cstddef>

namespace quillet::assets::table {

struct Entry {
  const char* key;  // "/index.html"
  std::size_t keySize;
  const unsigned char* data;  // Brotli stream
  std::size_t dataSize;
  std::size_t servedSize;           // size after decompression
  const char* const* inlineHashes;  // HTML only: hashes of the page's inline scripts
  std::size_t inlineHashCount;
};

// Sorted by key in ascending byte order.
extern const Entry kEntries[];
extern const std::size_t kEntryCount;
// "'sha256-…'" of every ".js" entry, ascending byte order.
extern const char* const* const kScriptHashes;
extern const std::size_t kScriptHashCount;

}  // namespace quillet::assets::table
