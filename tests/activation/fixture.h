// Shared fixtures of the activation tests: a data folder with stages, a game
// folder with a player's own mod, whole-tree snapshots for exact comparison.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "activation/mutation.h"
#include "activation/records.h"
#include "activation/recovery.h"
#include "activation/switch.h"
#include "platform/utf8.h"
#include "state/config.h"
#include "support/sandbox.h"

namespace cv::test {

namespace fs = std::filesystem;

inline const std::string kFingerprint1 = std::string(64, 'a');
inline const std::string kFingerprint2 = std::string(64, 'b');
// The file that marks a game folder.
#ifdef _WIN32
inline const std::string kGameExecutable = "7DaysToDie.exe";
#else
inline const std::string kGameExecutable = "7DaysToDie.x86_64";
#endif

// Every file, folder and link below `root`: relative path -> "dir", "link:<target>"
// or "file:<content>".
inline std::map<std::string, std::string> snapshotTree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "dir";
    } else if (!fs::is_regular_file(st)) {
      out[rel] = "special";
    } else if (auto size = fs::file_size(it->path()); size > (1u << 20)) {
      out[rel] = "large file of " + std::to_string(size) + " bytes";  // sparse fixtures
    } else {
      out[rel] = "file:" + readText(it->path());
    }
  }
  return out;
}

// Whether `p` lies inside `root`, compared element by element (on Windows
// either slash separates).
inline bool isInside(const fs::path& p, const fs::path& root) {
  fs::path rel = p.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

inline std::string describeDiff(const std::map<std::string, std::string>& want,
                                const std::map<std::string, std::string>& got) {
  std::string out;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end())
      out += "  missing: " + k + "\n";
    else if (it->second != v)
      out += "  changed: " + k + "\n    want " + v + "\n    got  " + it->second + "\n";
  }
  for (const auto& [k, v] : got) {
    if (!want.count(k)) out += "  extra: " + k + "\n";
  }
  return out;
}

// A data folder D and a game folder G inside one root.
class ActivationWorld {
 public:
  explicit ActivationWorld(fs::path root) : root_(std::move(root)) {
    fs::create_directories(data());
    fs::create_directories(game() / "Mods");
    writeText(game() / kGameExecutable, "game");
  }

  const fs::path& root() const { return root_; }
  fs::path data() const { return root_ / "data"; }
  fs::path game() const { return root_ / "game"; }
  fs::path mods() const { return game() / "Mods"; }
  fs::path stage(const std::string& fp) const { return data() / "staged" / fp; }

  // A staged mod folder with ModInfo.xml and one nested file.
  void stageFolder(const std::string& fp, const std::string& folder) const {
    fs::path dir = stage(fp) / "Mods" / pathFromText(folder);
    writeText(dir / "ModInfo.xml", "<ModInfo name=\"" + folder + "\" from=\"" + fp.substr(0, 4) + "\"/>");
    writeText(dir / "Config" / "items.xml", "<items " + folder + fp.substr(0, 2) + "/>");
  }

  ActiveState state(const std::string& fp, std::vector<std::string> folders, bool autoDeactivate = false) const {
    ActiveState s;
    s.tenantSlug = "ember-hold";
    s.serverSlug = fp == kFingerprint1 ? "north-pve" : "south-pvp";
    s.manifestFingerprint = fp;
    s.stagePath = pathText(stage(fp));
    s.folders.assign(folders.begin(), folders.end());
    s.folders.present = true;
    s.autoDeactivate = autoDeactivate;
    if (autoDeactivate) s.activatedAtUtc = "2026-03-01T10:20:30.5Z";
    return s;
  }

  // Blueprint 1 stages A and B; blueprint 2 stages B (other content) and C.
  ActiveState blueprint1() const {
    stageFolder(kFingerprint1, "A");
    stageFolder(kFingerprint1, "B");
    return state(kFingerprint1, {"A", "B"});
  }
  ActiveState blueprint2() const {
    stageFolder(kFingerprint2, "B");
    stageFolder(kFingerprint2, "C");
    return state(kFingerprint2, {"B", "C"}, true);
  }

  // A player's own mod that must never change.
  void addPlayerMod(const std::string& name = "D") const {
    writeText(mods() / name / "ModInfo.xml", "<ModInfo player=\"" + name + "\"/>");
    writeText(mods() / name / "notes.txt", "mine");
  }

  Config config() const { return Config{"https://cindervale.example", pathText(game()), std::nullopt}; }
  Config loadedConfig() const {
    auto c = loadConfig(data());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? *c : Config{};
  }
  void saveConfigWith(const std::optional<ActiveState>& active) const {
    auto st = saveConfig(data(), "https://cindervale.example", pathText(game()), active);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  std::map<std::string, std::string> snapshot() const { return snapshotTree(root_); }

 private:
  fs::path root_;
};

struct Mutation {
  std::string op;
  fs::path path;
};

// The mutations of one run of `fn` with the recording mutator, in order.
inline std::vector<Mutation> recordMutations(const std::function<void(const Mutator&)>& fn) {
  std::vector<Mutation> out;
  const Mutator hook([&](std::string_view op, const fs::path& p) -> Status {
    out.push_back({std::string(op), p});
    return {};
  });
  fn(hook);
  return out;
}

// The three switches that the fault and crash matrices run: an activation
// from nothing, A,B → B,C, and a deactivation. `setup` builds the starting
// state in `w` and returns the next state.
struct Scenario {
  const char* name;
  // Builds the starting state in `w` and returns the next state.
  std::function<std::optional<ActiveState>(const ActivationWorld& w)> setup;
};

inline std::vector<Scenario> switchScenarios() {
  return {
      {"activation from nothing",
       [](const ActivationWorld& w) -> std::optional<ActiveState> {
         w.blueprint2();
         return w.blueprint1();
       }},
      {"switch A,B to B,C",
       [](const ActivationWorld& w) -> std::optional<ActiveState> {
         Config c = w.config();
         EXPECT_TRUE(
             switchManagedMods(Context::background(), Mutator(), w.data(), w.game(), c, w.blueprint1()).has_value());
         return w.blueprint2();
       }},
      {"deactivation",
       [](const ActivationWorld& w) -> std::optional<ActiveState> {
         Config c = w.config();
         EXPECT_TRUE(
             switchManagedMods(Context::background(), Mutator(), w.data(), w.game(), c, w.blueprint1()).has_value());
         return std::nullopt;
       }},
  };
}

}  // namespace cv::test
