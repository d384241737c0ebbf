// Any bytes are read as a PROXY header without a fault; a complete header
// is no longer than its version allows and no longer than the bytes; any
// start of a complete header waits for more; and adding bytes after a
// complete header changes nothing about it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checks.h"
#include "proxy/session/proxy_header_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Status = ProxyHeaderReading::Status;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const HeaderVersions versions : {HeaderVersions::kV1, HeaderVersions::kV2, HeaderVersions::kAny}) {
    const ProxyHeaderReading reading = read_proxy_header(bytes, versions);
    if (reading.status != Status::kComplete) {
      require(reading.status != Status::kIncomplete || bytes.size() < kVersion2HeaderMost,
              "an incomplete header is within the bound");
      continue;
    }
    require(reading.length <= bytes.size(), "a header lies within the bytes");
    require(reading.length <= (bytes[0] == 'P' ? kVersion1HeaderMost : kVersion2HeaderMost),
            "a header is within its version's bound");
    require(reading.source.has_value() == reading.destination.has_value(), "both addresses or neither");
    const std::string_view header = bytes.substr(0, reading.length);
    require(read_proxy_header(header.substr(0, header.size() - 1), versions).status == Status::kIncomplete,
            "a header cut short waits for more");
    require(read_proxy_header(header, versions).length == reading.length, "bytes after it change nothing");
  }
  return 0;
}
