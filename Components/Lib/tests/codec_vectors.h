/*
 * Load sorts the lines of a whitespace-separated text file into two lists by their first word: "v"
 * lines carry hex data, base64 text and a hex CRC, "u" lines hex data and a body.
 */
#pragma once
// Reads tests/data/base64_crc32_vectors.txt: reference values made with
// Python's base64, binascii and zlib modules.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace codec_vectors {

struct Vector {
  std::string data;
  std::string base64;
  uint32_t crc = 0;
};

struct UUVector {
  std::string data;
  std::string body;
};

// "-" stands for empty data, because >> cannot read an empty field. An odd digit at the end is
// dropped.
inline std::string FromHex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

struct Vectors {
  std::vector<Vector> plain;
  std::vector<UUVector> uu;
};

inline Vectors Load() {
  Vectors v;
  std::ifstream in(std::string(TEST_DATA_DIR) + "/base64_crc32_vectors.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind, a, b, c;
    ls >> kind >> a >> b >> c;
    // Lines of another kind, blank ones included, are skipped.
    if (kind == "v") {
      v.plain.push_back({FromHex(a), b == "-" ? std::string() : b,
                         static_cast<uint32_t>(std::stoul(c, nullptr, 16))});
    } else if (kind == "u") {
      v.uu.push_back({FromHex(a), b});
    }
  }
  return v;
}

}  // namespace codec_vectors
