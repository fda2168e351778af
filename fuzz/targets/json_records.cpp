// Every JSON record the program reads from outside (the service's replies,
// the activation journal, the active-mods ledger, the configuration, the
// package lock). The first byte picks the record, the rest is the text.
// Property: whatever decodes encodes to a text that decodes again and
// encodes to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "activation/records.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "fuzz_support.h"
#include "game/detect.h"
#include "service/package_extract.h"
#include "service/records.h"
#include "state/config.h"

namespace {

using namespace cv;

template <class T>
void roundTrip(std::string_view text, bool refuseUnknown) {
  json::DecodeOptions o{.refuseUnknown = refuseUnknown};
  T first{};
  if (!json::decodeFirst(text, first, o)) return;
  for (bool indent : {false, true}) {
    const std::string once = json::encode(first, indent);
    T second{};
    auto st = json::decodeWhole(once, second, o);
    if (!st) std::fprintf(stderr, "re-read of %s failed: %s\n", once.c_str(), st.error().message().c_str());
    FUZZ_CHECK(st);
    FUZZ_CHECK(json::encode(second, indent) == once);
  }
}

// The generic value: compact output reads back to an equal value.
void valueRoundTrip(std::string_view text) {
  auto v = json::parseFirst(text);
  if (!v) return;
  const std::string once = json::encode(*v);
  auto back = json::parseWhole(once);
  FUZZ_CHECK(back);
  FUZZ_CHECK(json::encode(*back) == once);
}

struct TimeHolder {
  Time at;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("at", &TimeHolder::at)); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool strict = (data[0] & 0x80) != 0;
  switch (data[0] & 0x7f) {
    case 0:
      valueRoundTrip(text);
      break;
    case 1:
      roundTrip<json::List<ServerSummary>>(text, strict);
      break;
    case 2:
      roundTrip<ServerManifest>(text, strict);
      break;
    case 3:
      roundTrip<json::List<BlueprintSummary>>(text, strict);
      break;
    case 4:
      roundTrip<BlueprintDetail>(text, strict);
      break;
    case 5:
      roundTrip<json::List<LibraryMod>>(text, strict);
      break;
    case 6:
      roundTrip<ServiceErrorBody>(text, strict);
      break;
    case 7:
      roundTrip<ActivationJournal>(text, strict);
      break;
    case 8:
      roundTrip<ActiveState>(text, strict);
      break;
    case 9:
      roundTrip<Config>(text, strict);
      break;
    case 10:
      roundTrip<PackageLock>(text, strict);
      break;
    case 11:
      roundTrip<GameInstall>(text, strict);
      break;
    case 12:
      roundTrip<TimeHolder>(text, strict);
      break;
    case 13:
      roundTrip<ClientArtifact>(text, strict);
      break;
    default:
      break;
  }
  return 0;
}
