/*
 * Pins down the wire names of the operation stages, which of them allow cancelling, and how a
 * stage is carried in JSON. A table drives name to value and back, so a renamed or merged stage
 * fails here. Carrier then takes the same names through the encoder and decoder.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/json.h"
#include "service/progress.h"

namespace cv {
namespace {

// Every stage the operation record can carry, by its wire name, and whether a
// running operation in it may still be cancelled.
TEST(Stage, WireNamesRoundTripAndOnlyEarlyStagesCancel) {
  // Cancelling ends with "extracting": from the activation space check onward a stage no longer
  // allows it. "server_only" is an exception among the earlier ones.
  const struct {
    std::string_view name;
    bool cancellable;
  } stages[] = {
      {"idle", false},
      {"starting", true},
      {"checking_game", true},
      {"checking_server", true},
      {"preparing", true},
      {"server_only", false},
      {"package", true},
      {"cached", true},
      {"checking_download_space", true},
      {"downloading", true},
      {"verifying", true},
      {"checking_extract_space", true},
      {"extracting", true},
      {"checking_activation_space", false},
      {"activating", false},
      {"launching", false},
      {"ready", false},
      {"cancelling", false},
      {"cancelled", false},
      {"failed", false},
      {"authorize", false},
      {"playing", false},
      {"cleaned", false},
      {"cleanup_failed", false},
  };
  // Insertion fails for a value already present, which catches two names that map to one stage.
  std::set<Stage> seen;
  for (const auto& c : stages) {
    auto stage = stageNamed(c.name);
    ASSERT_TRUE(stage.has_value()) << c.name;
    EXPECT_EQ(stageName(*stage), c.name);
    EXPECT_EQ(cancellableStage(*stage), c.cancellable) << c.name;
    EXPECT_TRUE(seen.insert(*stage).second) << c.name << " shares a value";
  }
  // None has an empty name and is what the JSON field leaves out when encoding.
  EXPECT_EQ(stageName(Stage::None), "");
  EXPECT_FALSE(cancellableStage(Stage::None));
  // Lookup is case sensitive, so a capitalised name is unknown.
  EXPECT_FALSE(stageNamed("Downloading").has_value());
  EXPECT_FALSE(stageNamed("unknown").has_value());
}

struct Carrier {
  Stage stage = Stage::None;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("stage", &Carrier::stage, json::OmitEmpty)); }
};

TEST(Stage, TravelsInJsonAsItsName) {
  EXPECT_EQ(json::encode(Carrier{Stage::CheckingExtractSpace}), R"({"stage":"checking_extract_space"})");
  EXPECT_EQ(json::encode(Carrier{}), "{}");
  Carrier c;
  ASSERT_TRUE(json::decodeFirst(R"({"stage":"cleanup_failed"})", c));
  EXPECT_EQ(c.stage, Stage::CleanupFailed);
  auto bad = json::decodeFirst(R"({"stage":"warp"})", c);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("unknown stage \"warp\""), std::string::npos) << bad.error().message();
  // Stages travel as text only; a number is refused.
  EXPECT_FALSE(json::decodeFirst(R"({"stage":3})", c));
}

}  // namespace
}  // namespace cv
