// A fake Nexus Mods API on api.nexusmods.com over TLS (see test_tls.h):
// project records and file lists per project, with the reply headers a test
// chooses (quota headers, ...), fed with the real replies in tests/data/nexus.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "support/test_tls.h"

namespace cv::test {

class FakeNexusAPI : public TlsFakeHost {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  explicit FakeNexusAPI(const TestCertificateAuthority& ca) : TlsFakeHost(ca, {"api.nexusmods.com"}) {}

  static std::string modPath(int64_t id) { return "/v1/games/7daystodie/mods/" + std::to_string(id); }
  static std::string filesPath(int64_t id) { return modPath(id) + "/files"; }
  static std::string downloadLinkPath(int64_t id, int64_t file) {
    return filesPath(id) + "/" + std::to_string(file) + "/download_link";
  }

  // GET of `path` answers `status`, `body` and `headers`.
  void answer(const std::string& path, int status, std::string body, Headers headers = {}) {
    route("GET", path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      for (const auto& [k, v] : headers) res.set_header(k, v);
      res.set_content(body, "application/json");
    });
  }
  void setMod(int64_t id, const json::Value& record, Headers headers = {}) {
    answer(modPath(id), 200, record.dump(), std::move(headers));
  }
  void setFiles(int64_t id, const json::Value& list, Headers headers = {}) {
    answer(filesPath(id), 200, list.dump(), std::move(headers));
  }
};

// A real reply kept in tests/data/nexus, parsed.
json::Value nexusReply(const std::string& name);
// The real RED4ext mod record (djkovrik/NXMods) moved to 7 Days to Die as
// project `id`: the record's shape and values, this game's domain.
json::Value sevenDaysMod(int64_t id);

}  // namespace cv::test
