// A small but complete service catalogue for the demo and the page tests:
// four servers (two packages that download quickly, two large packages that
// download slowly enough to watch and cancel, one server built for another
// game version, one server-only), the published mod mixes with their
// details, and a release record that offers an update.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/fake_service.h"
#include "support/package_host.h"

namespace cv::test {

struct DemoCatalogOptions {
  // The installation the compatible servers were verified on.
  std::string gameVersion = "2.6";
  std::string buildId = "20563145";
  // Bytes of incompressible padding per package, and the pace of delivery
  // (pieces of `piece` bytes, `pause` before each; 0: as fast as possible).
  size_t quickPadding = 0;
  size_t quickPiece = 0;
  std::chrono::milliseconds quickPause{0};
  size_t slowPadding = 16 << 20;
  size_t slowPiece = 64 << 10;
  std::chrono::milliseconds slowPause{30};
  // The published player release ("" leaves the record out).
  std::string latestRelease = "v0.3.18";
};

class DemoCatalog {
 public:
  static constexpr const char* kTenant = "cinder-demo";
  static constexpr const char* kQuick = "ashfall-pve";
  static constexpr const char* kSlow = "emberfall-slow";
  static constexpr const char* kIncompatible = "frontier-legacy";
  static constexpr const char* kServerOnly = "vanilla-night";

  DemoCatalog(FakeService& svc, const DemoCatalogOptions& options = {});

  // The published lists; change them and call `publish` to serve the change.
  json::Value servers;
  json::Value blueprints;
  std::map<std::string, json::Value> details;  // by mix slug, served at once
  void publish();

  // Package hosts of the quick and the slow server, in manifest order.
  std::vector<std::unique_ptr<PackageHost>> quickHosts;
  std::vector<std::unique_ptr<PackageHost>> slowHosts;
  // The folders each server's packages put into Mods.
  std::vector<std::string> quickFolders;
  std::vector<std::string> slowFolders;

 private:
  FakeService& svc_;
};

}  // namespace cv::test
