/*
 * Loads stored Nexus Mods replies from the test data and adapts one into a record for another
 * game.
 */
#include "support/fake_nexus.h"

#include "support/sandbox.h"

namespace cv::test {

json::Value nexusReply(const std::string& name) {
  return json::parseWhole(readText(dataPath("nexus/" + name))).value();
}

json::Value sevenDaysMod(int64_t id) {
  json::Value mod = nexusReply("djkovrik__NXMods__mod_cyberpunk2077_2380.json");
  mod["mod_id"] = id;
  mod["domain_name"] = "7daystodie";
  return mod;
}

}  // namespace cv::test
