/*
 * Checks the two on-disk records of a mod switch, the ledger kept for the game folder and the
 * journal kept for the data folder, from reading and writing through validation to comparison.
 * Each test gets its own temporary world, writes records through the real writers or as raw text,
 * and compares results and exact error messages. The later tests build on these rules: syncing
 * brings ledger and configuration into agreement, and with managed mods active the game folder may
 * only be changed to another spelling of the same installation.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "activation/records.h"
#include "core/json.h"
#include "fixture.h"
#include "platform/env.h"
#include "platform/utf8.h"

namespace cv::test {
namespace {

class RecordsTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Declared after tmp because its constructor creates the data and game folders below that path.
  // The temporary folder itself is the root, so a snapshot covers everything in it.
  ActivationWorld world{tmp.path()};
};

// A JSON text of exactly `size` bytes holding `record`.
std::string paddedTo(std::string json, size_t size) {
  // The spaces go in right behind the opening brace, where JSON allows white space, so the record
  // keeps its meaning while the text grows. size must not be below json.size(): the subtraction is
  // unsigned and would wrap to a huge count.
  json.insert(1, size - json.size(), ' ');
  return json;
}

TEST_F(RecordsTest, ReadLimitsAre128KiB) {
  ActiveState s = world.state(kFingerprint1, {"A"});
  std::string ledger = json::encode(s, true);
  // 131072 is 128 * 1024, the largest size still read; one byte more is refused. The padded text
  // is valid JSON in both cases, so only the size can cause the error.
  writeText(activeLedgerPath(world.game()), paddedTo(ledger, 131072));
  auto ok = readActiveLedger(world.game());
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->folders, s.folders);
  writeText(activeLedgerPath(world.game()), paddedTo(ledger, 131073));
  auto big = readActiveLedger(world.game());
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "active-mod ledger is too large");

  ActivationJournal j{1, world.game().string(), ".cindervale-player-rollback-1-2", std::nullopt, s};
  std::string journal = json::encode(j, true);
  writeText(activationJournalPath(world.data()), paddedTo(journal, 131072));
  auto jok = readActivationJournal(world.data());
  ASSERT_TRUE(jok.has_value()) << jok.error().message();
  EXPECT_EQ(jok->backupName, j.backupName);
  writeText(activationJournalPath(world.data()), paddedTo(journal, 131073));
  auto jbig = readActivationJournal(world.data());
  ASSERT_FALSE(jbig.has_value());
  EXPECT_EQ(jbig.error().message(), "managed-mod recovery record is too large");
}

TEST_F(RecordsTest, MissingFilesGiveNotFoundAndBadJsonFails) {
  auto ledger = readActiveLedger(world.game());
  ASSERT_FALSE(ledger.has_value());
  EXPECT_TRUE(isNotExist(ledger.error()));
  auto journal = readActivationJournal(world.data());
  ASSERT_FALSE(journal.has_value());
  EXPECT_TRUE(isNotExist(journal.error()));

  // Well-formed JSON with a string where version needs a number. The read must fail, but not as a
  // missing file, or a damaged journal would look like no pending switch.
  writeText(activationJournalPath(world.data()), "{\"version\": \"one\"}");
  auto bad = readActivationJournal(world.data());
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(isNotExist(bad.error()));
}

TEST_F(RecordsTest, JournalIsWrittenOnceInItsFormat) {
  ActiveState next = world.state(kFingerprint1, {"A"});
  // old is empty and autoDeactivate is false, so the expected text has no key for either, nor for
  // the activation time; such values are left out instead of being written as null or false.
  ActivationJournal j{1, "/games/7dtd", ".cindervale-player-rollback-42-7", std::nullopt, next};
  ASSERT_TRUE(writeActivationJournal(Mutator(), world.data(), j).has_value());
  EXPECT_EQ(readText(activationJournalPath(world.data())),
            "{\n  \"version\": 1,\n  \"gameDir\": \"/games/7dtd\",\n  \"backupName\": "
            "\".cindervale-player-rollback-42-7\",\n  \"next\": {\n    \"tenantSlug\": \"ember-hold\",\n"
            "    \"serverSlug\": \"north-pve\",\n    \"manifestFingerprint\": \"" +
                kFingerprint1 + "\",\n    \"stagePath\": " + json::encode(pathText(world.stage(kFingerprint1))) +
                ",\n    \"folders\": [\n      \"A\"\n    ]\n  }\n}");

  // Differs from j only in the backup name, so reading the journal afterwards shows which of the
  // two records is on disk: the refused write must leave the first one in place.
  ActivationJournal other = j;
  other.backupName = ".cindervale-player-rollback-43-8";
  auto again = writeActivationJournal(Mutator(), world.data(), other);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "a previous managed-mod switch is still awaiting recovery");
  EXPECT_EQ(errorKind(again.error()), ErrorKind::awaitingRecovery);
  EXPECT_EQ(readActivationJournal(world.data())->backupName, j.backupName);

  // Keys are matched ignoring case; unknown keys are ignored.
  writeText(activationJournalPath(world.data()),
            R"({"VERSION": 1, "GameDir": "/g", "backupname": ".cindervale-player-rollback-1", "extra": true})");
  auto read = readActivationJournal(world.data());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->version, 1);
  EXPECT_EQ(read->gameDir, "/g");
  EXPECT_FALSE(read->old.has_value());
}

TEST_F(RecordsTest, LedgerWriteAndDelete) {
  ActiveState s = world.state(kFingerprint1, {"A", "B"}, true);
  ASSERT_TRUE(writeActiveLedger(Mutator(), world.game(), s).has_value());
  auto read = readActiveLedger(world.game());
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(activeStateEqual(*read, s));
  // A leftover partial file with broken JSON imitates an interrupted write; writing an empty state
  // must remove it together with the ledger.
  writeText(activeLedgerPath(world.game()).string() + ".partial", "{");
  ASSERT_TRUE(writeActiveLedger(Mutator(), world.game(), std::nullopt).has_value());
  EXPECT_FALSE(fs::exists(activeLedgerPath(world.game())));
  EXPECT_FALSE(fs::exists(activeLedgerPath(world.game()).string() + ".partial"));
  EXPECT_TRUE(writeActiveLedger(Mutator(), world.game(), std::nullopt).has_value()) << "deleting no ledger is no error";
}

TEST_F(RecordsTest, ValidateActiveIdentity) {
  const std::string invalidIdentity = "local active-mod record has an invalid server or blueprint identity";
  const std::string outside = "local active-mod record points outside the verified package cache";
  const std::string tooMany = "local active-mod record contains too many folders";
  const std::string badTime = "local active-mod record has an invalid activation time";
  const std::string badFolder = "local active-mod record contains an invalid or duplicate folder";
  TempDir otherData;

  struct Case {
    const char* name;
    std::function<void(ActiveState&)> change;
    std::string want;  // empty: valid
  };
  std::vector<Case> cases = {
      {"valid", [](ActiveState&) {}, ""},
      {"empty folder list", [](ActiveState& s) { s.folders.clear(); }, ""},
      {"short tenant", [](ActiveState& s) { s.tenantSlug = "ab"; }, invalidIdentity},
      {"server with underscore", [](ActiveState& s) { s.serverSlug = "north_pve"; }, invalidIdentity},
      {"short fingerprint", [](ActiveState& s) { s.manifestFingerprint = std::string(63, 'a'); }, invalidIdentity},
      {"upper-case fingerprint", [&](ActiveState& s) { s.manifestFingerprint = std::string(64, 'A'); }, ""},
      {"other stage of the same data folder",
       [&](ActiveState& s) { s.stagePath = world.stage(kFingerprint2).string(); }, outside},
      {"right stage under another data folder",
       [&](ActiveState& s) { s.stagePath = (otherData.path() / "staged" / kFingerprint1).string(); }, outside},
      {"stage path with other letter case",
       [&](ActiveState& s) { s.stagePath = world.data().string() + "/STAGED/" + std::string(64, 'A'); }, ""},
      {"stage path with trailing separator", [&](ActiveState& s) { s.stagePath += "/"; }, ""},
      {"stage path with dot elements",
       [&](ActiveState& s) { s.stagePath = world.data().string() + "/./staged/../staged/" + kFingerprint1; }, ""},
      {"512 folders",
       [](ActiveState& s) {
         // 512 folders are the most a record may hold. The names m0 to m511 are all distinct, so
         // the duplicate check cannot interfere; the next case adds m512 and fails on the count
         // alone.
         s.folders.clear();
         for (int i = 0; i < 512; ++i) s.folders.push_back("m" + std::to_string(i));
       },
       ""},
      {"513 folders",
       [](ActiveState& s) {
         s.folders.clear();
         for (int i = 0; i < 513; ++i) s.folders.push_back("m" + std::to_string(i));
       },
       tooMany},
      {"auto-deactivate without time", [](ActiveState& s) { s.autoDeactivate = true; }, badTime},
      {"auto-deactivate with zero time",
       [](ActiveState& s) {
         s.autoDeactivate = true;
         // Written in a valid time format, but the zero time of year 1 counts as no time at all,
         // so automatic deactivation refuses it like an empty one.
         s.activatedAtUtc = "0001-01-01T00:00:00Z";
       },
       badTime},
      {"auto-deactivate with garbage time",
       [](ActiveState& s) {
         s.autoDeactivate = true;
         s.activatedAtUtc = "yesterday";
       },
       badTime},
      {"auto-deactivate with whole-second time",
       [](ActiveState& s) {
         s.autoDeactivate = true;
         s.activatedAtUtc = "2026-03-01T10:20:30Z";
       },
       ""},
      {"no auto-deactivate, no time", [](ActiveState& s) { s.activatedAtUtc.clear(); }, ""},
      {"duplicate folder",
       [](ActiveState& s) {
         s.folders = {"A", "B", "A"};
       },
       badFolder},
      {"same name in other case",
       [](ActiveState& s) {
         // Folder names are compared exactly, so A and a are two folders here, unlike fingerprints
         // and stage paths, whose letter case is ignored.
         s.folders = {"A", "a"};
       },
       ""},
      {"folder with ..", [](ActiveState& s) { s.folders = {"..x"}; }, badFolder},
      {"folder with slash", [](ActiveState& s) { s.folders = {"A/B"}; }, badFolder},
  };
  for (const auto& c : cases) {
    // Each case starts again from the valid state, so a change cannot carry over to the next case
    // and the message belongs to that change alone.
    ActiveState s = world.state(kFingerprint1, {"A", "B"});
    c.change(s);
    auto st = validateActiveIdentity(world.data(), s);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
  EXPECT_TRUE(validateActiveIdentity(world.data(), std::nullopt).has_value());
}

TEST_F(RecordsTest, StagedAndInstalledStateNeedModInfoFiles) {
  world.stageFolder(kFingerprint1, "A");
  fs::create_directories(world.stage(kFingerprint1) / "Mods" / "B" / "ModInfo.xml");  // a folder, not a file
  ActiveState s = world.state(kFingerprint1, {"A", "B"});
  auto staged = validateStagedState(s);
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(), "verified package cache is missing ModInfo.xml for B");
  s.folders = {"A"};
  EXPECT_TRUE(validateStagedState(s).has_value());
  EXPECT_TRUE(validateStagedState(std::nullopt).has_value());

  s.folders = {"A", "C"};
  writeText(world.mods() / "A" / "ModInfo.xml", "x");
  auto installed = validateInstalledState(world.game(), s);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().message(), "active managed mod C is incomplete; retry the server preparation");
  EXPECT_TRUE(validateInstalledState(world.game(), std::nullopt).has_value());
}

TEST_F(RecordsTest, ActiveStateEqual) {
  ActiveState a = world.state(kFingerprint1, {"A", "B"}, true);
  ActiveState b = a;
  // Letter case in the fingerprint and the tenant slug and a trailing separator in the stage path
  // do not make two states different.
  b.manifestFingerprint = std::string(64, 'A');
  b.tenantSlug = "EMBER-hold";
  b.stagePath += "/";
  EXPECT_TRUE(activeStateEqual(a, b));
  EXPECT_TRUE(activeStateEqual(std::nullopt, std::nullopt));
  EXPECT_FALSE(activeStateEqual(a, std::nullopt));
  EXPECT_FALSE(activeStateEqual(std::nullopt, a));

  auto differs = [&](std::function<void(ActiveState&)> change) {
    ActiveState c = a;
    change(c);
    return !activeStateEqual(a, c);
  };
  EXPECT_TRUE(differs([](ActiveState& c) { c.folders = {"B", "A"}; }));
  EXPECT_TRUE(differs([](ActiveState& c) { c.folders = {"A", "b"}; }));
  EXPECT_TRUE(differs([](ActiveState& c) { c.folders = {"A"}; }));
  EXPECT_TRUE(differs([](ActiveState& c) { c.autoDeactivate = false; }));
  // The same instant as the original 30.5Z, written with one more digit. The time is compared as
  // text, so this counts as a difference.
  EXPECT_TRUE(differs([](ActiveState& c) { c.activatedAtUtc = "2026-03-01T10:20:30.50Z"; }));
  EXPECT_TRUE(differs([](ActiveState& c) { c.serverSlug = "other-one"; }));
  EXPECT_TRUE(differs([&](ActiveState& c) { c.stagePath = world.stage(kFingerprint2).string(); }));
}

TEST_F(RecordsTest, SamePathAndRollbackNames) {
  EXPECT_TRUE(samePath("/games/7DTD", "/GAMES/7dtd/"));
  EXPECT_TRUE(samePath("/games/x/../7dtd", "/games//7dtd/."));
  EXPECT_FALSE(samePath("/games/7dtd", "/games/7dtd2"));
  // A relative path is resolved against the current directory before comparing, so an empty path
  // means that directory itself.
  EXPECT_TRUE(samePath("rel/dir", (fs::current_path() / "rel" / "dir").string()));
  EXPECT_TRUE(samePath("", fs::current_path()));

  const std::string prefix = ".cindervale-player-rollback-";
  EXPECT_TRUE(safeRollbackName(prefix + "123-1700000000000000000"));
  // Behind the prefix come digits and hyphens, at least one character in all; a lone hyphen is
  // enough, the bare prefix is not.
  EXPECT_TRUE(safeRollbackName(prefix + "-"));
  // The whole name may have 96 characters. The prefix takes 28, which leaves 68 digits; 69 digits
  // make 97 and are refused.
  EXPECT_TRUE(safeRollbackName(prefix + std::string(96 - prefix.size(), '7')));
  EXPECT_FALSE(safeRollbackName(prefix + std::string(97 - prefix.size(), '7')));
  EXPECT_FALSE(safeRollbackName(prefix));
  EXPECT_FALSE(safeRollbackName(prefix + "12a"));
  EXPECT_FALSE(safeRollbackName(prefix + "1/2"));
  EXPECT_FALSE(safeRollbackName(".cindervale-player-backup-12"));
}

TEST_F(RecordsTest, ValidateActivationJournal) {
  ActiveState o = world.state(kFingerprint1, {"A"});
  ActivationJournal good{1, world.game().string(), ".cindervale-player-rollback-1-2", o, std::nullopt};
  EXPECT_TRUE(validateActivationJournal(world.data(), world.game(), good).has_value());
  ActivationJournal trailing = good;
  trailing.gameDir += "/";
  EXPECT_TRUE(validateActivationJournal(world.data(), world.game(), trailing).has_value());

  const std::string invalid = "local managed-mod recovery record is invalid";
  std::vector<std::pair<const char*, std::function<void(ActivationJournal&)>>> broken = {
      {"version 2", [](ActivationJournal& j) { j.version = 2; }},
      {"other game", [](ActivationJournal& j) { j.gameDir = "/elsewhere"; }},
      {"letters in rollback name", [](ActivationJournal& j) { j.backupName = ".cindervale-player-rollback-1a"; }},
      {"rollback name of 97",
       [](ActivationJournal& j) { j.backupName = ".cindervale-player-rollback-" + std::string(69, '1'); }},
  };
  for (const auto& [name, change] : broken) {
    ActivationJournal j = good;
    change(j);
    auto st = validateActivationJournal(world.data(), world.game(), j);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_EQ(st.error().message(), invalid) << name;
  }
  ActivationJournal badNext = good;
  // The states inside the journal are validated too, and their own message comes through instead
  // of the general one for a bad journal.
  badNext.next = world.state(kFingerprint1, {"A", "A"});
  auto st = validateActivationJournal(world.data(), world.game(), badNext);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "local active-mod record contains an invalid or duplicate folder");
}

TEST_F(RecordsTest, SyncActiveLedger) {
  ActiveState s = world.state(kFingerprint1, {"A", "B"});
  // Both managed folders are installed first, because the sync that writes the missing ledger
  // further down would otherwise be refused as an incomplete install.
  for (const char* f : {"A", "B"}) writeText(world.mods() / f / "ModInfo.xml", f);

  // No active record, a valid ledger: the ledger's state is adopted and saved.
  world.saveConfigWith(std::nullopt);
  ASSERT_TRUE(writeActiveLedger(Mutator(), world.game(), s).has_value());
  Config c = world.loadedConfig();
  ASSERT_TRUE(syncActiveLedger(Mutator(), world.data(), world.game(), c).has_value());
  EXPECT_TRUE(activeStateEqual(c.active, s));
  EXPECT_TRUE(activeStateEqual(world.loadedConfig().active, s));

  // An active record and no ledger: the ledger is written.
  fs::remove(activeLedgerPath(world.game()));
  ASSERT_TRUE(syncActiveLedger(Mutator(), world.data(), world.game(), c).has_value());
  EXPECT_TRUE(activeStateEqual(*readActiveLedger(world.game()), s));

  // Records that agree while the player deleted a managed folder: nothing to
  // do, nothing written.
  fs::remove_all(world.mods() / "A");
  // Taken after the deletion, so the comparison covers the whole tree and would show a restored
  // folder as well as changed content in the ledger or the configuration.
  auto before = world.snapshot();
  ASSERT_TRUE(syncActiveLedger(Mutator(), world.data(), world.game(), c).has_value());
  EXPECT_EQ(world.snapshot(), before);

  // ...but a ledger that would be rewritten from an incomplete install is refused.
  ActiveState other = s;
  // Now the ledger lists only B while the configuration lists A and B. They disagree, so the
  // ledger would have to be rewritten, and that requires the deleted A to be installed.
  other.folders = {"B"};
  ASSERT_TRUE(writeActiveLedger(Mutator(), world.game(), other).has_value());
  auto st = syncActiveLedger(Mutator(), world.data(), world.game(), c);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "active managed mod A is incomplete; retry the server preparation");

  // An unreadable ledger.
  writeText(activeLedgerPath(world.game()), "{not json");
  // The active record in c does not make up for a broken ledger: the damage is reported instead of
  // being overwritten.
  st = syncActiveLedger(Mutator(), world.data(), world.game(), c);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("read local active-mod ledger: ")) << st.error().message();

  // No active record and an invalid ledger: refused, configuration unchanged.
  Config none = world.config();
  ActiveState invalid = s;
  // The stage path lies outside the data folder, so the identity check must stop the adoption
  // before the configuration takes over the state.
  invalid.stagePath = "/somewhere/else";
  ASSERT_TRUE(writeActiveLedger(Mutator(), world.game(), invalid).has_value());
  st = syncActiveLedger(Mutator(), world.data(), world.game(), none);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "local active-mod record points outside the verified package cache");
  EXPECT_FALSE(none.active.has_value());
}

// Sets an environment variable for one test and restores it.
class ScopedEnv {
 public:
  // A null value removes the variable. The old value is read first, since the change would
  // overwrite it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    old_ = platform::getEnv(name);
    if (value)
      platform::setEnv(name, value);
    else
      platform::unsetEnv(name);
  }
  ~ScopedEnv() {
    // An empty old_ means that the variable was not set before, so it is removed again rather than
    // set to an empty text.
    if (old_)
      platform::setEnv(name_, *old_);
    else
      platform::unsetEnv(name_);
  }

 private:
  // Kept as a pointer and not copied, so the text behind it must outlive this object, as a string
  // literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(RecordsTest, SetConfiguredGameDir) {
  TempDir home;
  // These three keep the test independent of the game, home and data folders set up on the
  // machine. The old values return when the test function ends, also when a failed ASSERT leaves
  // it early.
  ScopedEnv noGameEnv(kGameDirEnv, nullptr);
  ScopedEnv homeEnv("HOME", pathText(home.path()).c_str());
  ScopedEnv xdg("XDG_DATA_HOME", pathText(home.path() / "share").c_str());
  TempDir otherGame;
  // Gives the second folder the game's executable, so that its refusal below comes from being
  // another installation and not from lacking the game.
  writeText(otherGame / kGameExecutable, "game");

  // Without active mods any folder is stored, trimmed; the empty one too.
  Config c = world.config();
  // Besides blanks and tabs, the trimming covers Unicode white space at the ends, here U+00A0,
  // U+3000, U+2003 and U+0085.
  for (const char* written : {"  /nowhere/at/all \t", "\u00a0/nowhere/at/all\u3000", "\u2003/nowhere/at/all\u0085"}) {
    ASSERT_TRUE(setConfiguredGameDir(c, written).has_value()) << written;
    EXPECT_EQ(c.gameDir, "/nowhere/at/all");
  }
  ASSERT_TRUE(setConfiguredGameDir(c, "").has_value());
  EXPECT_EQ(c.gameDir, "");

  // With active mods: the same installation written differently is accepted.
  c.gameDir = world.game().string();
  c.active = world.state(kFingerprint1, {"A"});
  std::string sameWithSlash = " " + world.game().string() + "/ ";
  ASSERT_TRUE(setConfiguredGameDir(c, sameWithSlash).has_value());
  EXPECT_EQ(c.gameDir, world.game().string() + "/");
  // Apart from the trimming the text is stored as written; the dot element and the final separator
  // are ignored only when the two paths are compared.
  ASSERT_TRUE(setConfiguredGameDir(c, world.game().string() + "/./").has_value());
  EXPECT_EQ(c.gameDir, world.game().string() + "/./");
  // A no-break space after the folder is white space, not part of another folder.
  ASSERT_TRUE(setConfiguredGameDir(c, world.game().string() + "\u00a0").has_value());
  EXPECT_EQ(c.gameDir, world.game().string());

  // Another installation, or a folder without the game, is refused.
  const std::string refused =
      "deactivate Cindervale-managed mods before changing the 7 Days to Die installation folder";
  // The empty text, stored without complaint while no mods were active, is refused now as well.
  for (std::string target : {otherGame.path().string(), std::string("/nowhere"), std::string("")}) {
    Config before = c;
    auto st = setConfiguredGameDir(c, target);
    ASSERT_FALSE(st.has_value()) << target;
    EXPECT_EQ(st.error().message(), refused);
    EXPECT_EQ(c.gameDir, before.gameDir);
  }
}

}  // namespace
}  // namespace cv::test
