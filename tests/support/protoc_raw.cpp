#include "support/protoc_raw.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace qb::test {

std::string ProtocDecodeRaw(std::span<const std::uint8_t> message) {
  TempDir dir;
  const std::string in = dir.File("message.bin");
  const std::string out = dir.File("decoded.txt");
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(message.data()), static_cast<std::streamsize>(message.size()));
    if (!f) throw std::runtime_error("write " + in);
  }
  // The paths come from TempDir and hold no shell characters.
  const std::string command = "protoc --decode_raw < '" + in + "' > '" + out + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream f(out, std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  if (status != 0) throw std::runtime_error("protoc --decode_raw failed: " + text.str());
  return text.str();
}

}  // namespace qb::test
