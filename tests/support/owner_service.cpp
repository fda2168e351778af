/*
 * Plays the owner's side of the service through routes on a FakeService. A POST starts a pairing
 * and adds a poll route for it, approve() or a visit to the approval page grants a token, and that
 * token opens the import. Archive uploads depend on a separate ticket, and an accepted upload adds
 * a poll route for its job. Handlers and the test's own calls share their state under mu_. The
 * handlers capture this, so the object must outlive the requests they serve.
 */
#include "support/owner_service.h"

#include <openssl/rand.h>

#include <thread>

#include "core/timefmt.h"
#include "owner/nexus_import.h"
#include "owner/pairing.h"

namespace cv::test {

std::string rfc3339FromNow(std::chrono::seconds offset) {
  Time t = Time::fromSystem(std::chrono::system_clock::now() + offset);
  // Dropping the fraction rounds down, so the stamp may lie just under a second before the exact
  // offset.
  t.nanos = 0;
  return formatRFC3339(t).value();
}

std::string randomHex(size_t n) {
  // One byte gives two digits, so an odd n rounds up and the resize cuts the spare digit: n = 5
  // draws 3 bytes, formats 6 digits and keeps 5.
  std::string bytes((n + 1) / 2, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  out.resize(n);
  return out;
}

OwnerServiceFake::OwnerServiceFake(FakeService& service) : service_(service) {
  service_.route("POST", owner::kPairingsPath,
                 [this](const httplib::Request& req, httplib::Response& res) { begin(req, res); });
  service_.route("POST", "/api/mods/nexus/import",
                 [this](const httplib::Request& req, httplib::Response& res) { import(req, res); });
  service_.route("GET", "/mods",
                 [this](const httplib::Request& req, httplib::Response& res) { approvalPage(req, res); });
}

void OwnerServiceFake::approveOnVisit(bool on) {
  std::lock_guard lk(mu_);
  approveOnVisit_ = on;
}

void OwnerServiceFake::approvalPage(const httplib::Request& req, httplib::Response& res) {
  bool approve = false;
  {
    std::lock_guard lk(mu_);
    // The check for an empty pairID_ keeps a visit without the parameter, which reads as an empty
    // string, from matching before any pairing has started.
    approve = approveOnVisit_ && !pairID_.empty() && req.get_param_value("companionPair") == pairID_;
  }
  // approve() locks mu_ itself and the mutex is not recursive, so the decision is made in the
  // block above and the call comes after its lock is gone.
  if (approve) this->approve();
  res.status = 200;
  res.set_content(approve ? "<!doctype html><title>Cindervale</title><p>Owner pairing approved.</p>"
                          : "<!doctype html><title>Cindervale</title><p>Mod library.</p>",
                  "text/html; charset=utf-8");
}

void OwnerServiceFake::setStartReply(int status, std::string body) {
  std::lock_guard lk(mu_);
  startReply_.emplace(status, std::move(body));
}

void OwnerServiceFake::setPollReply(int status, std::string body) {
  std::lock_guard lk(mu_);
  pollReply_.emplace(status, std::move(body));
}

void OwnerServiceFake::clearPollReply() {
  std::lock_guard lk(mu_);
  pollReply_.reset();
}

void OwnerServiceFake::setPollDelay(std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  pollDelay_ = delay;
}

void OwnerServiceFake::approve(std::optional<std::string> token) {
  // Call this after the pairing has started, because begin() resets approved_ and token_. A second
  // call without an argument makes a new token, and the import then refuses the former one.
  std::lock_guard lk(mu_);
  approved_ = true;
  revoked_ = false;
  token_ = token ? *token : std::string(owner::kCompanionTokenPrefix) + randomHex(60);
}

std::string OwnerServiceFake::pairID() const {
  std::lock_guard lk(mu_);
  return pairID_;
}
std::string OwnerServiceFake::pollSecret() const {
  std::lock_guard lk(mu_);
  return pollSecret_;
}
std::string OwnerServiceFake::accessToken() const {
  std::lock_guard lk(mu_);
  return token_;
}
std::vector<std::string> OwnerServiceFake::nonces() const {
  std::lock_guard lk(mu_);
  return nonces_;
}
void OwnerServiceFake::setImportReply(int status, std::string body) {
  std::lock_guard lk(mu_);
  importReply_.emplace(status, std::move(body));
}
void OwnerServiceFake::revokeToken() {
  std::lock_guard lk(mu_);
  // token_ stays as it is, so accessToken() and an approved poll still return it. The next
  // approve() lifts the revocation; a new pairing alone does not.
  revoked_ = true;
}
std::vector<std::string> OwnerServiceFake::imports() const {
  std::lock_guard lk(mu_);
  return imports_;
}

void OwnerServiceFake::begin(const httplib::Request& req, httplib::Response& res) {
  std::string id;
  std::string body;
  {
    std::lock_guard lk(mu_);
    // The nonce is noted before the request is judged, so nonces() also covers starts that get a
    // fixed reply or a 403. A body that does not parse or has no string nonce is skipped without
    // an error.
    if (auto v = json::parseWhole(req.body);
        v && v->is_object() && v->contains("clientNonce") && (*v)["clientNonce"].is_string()) {
      nonces_.push_back((*v)["clientNonce"].get<std::string>());
    }
    // A fixed reply comes before the header check and leaves the current pairing untouched.
    if (startReply_) {
      res.status = startReply_->first;
      res.set_content(startReply_->second, "application/json");
      return;
    }
    if (req.get_header_value("X-Cindervale-Action") != "start-owner-pairing") {
      res.status = 403;
      res.set_content(R"({"error":"missing companion action"})", "application/json");
      return;
    }
    // A new pairing replaces the current one. The poll route of the old ID stays registered, but
    // poll() answers it with 403 because the ID no longer matches pairID_.
    pairID_ = randomHex(32);
    pollSecret_ = randomHex(48);
    token_.clear();
    approved_ = false;
    id = pairID_;
    json::Value reply = {{"pairId", pairID_},
                         {"pollSecret", pollSecret_},
                         {"expiresAt", rfc3339FromNow(pairingLifetime)},
                         {"approvalPath", "/mods?companionPair=" + pairID_}};
    body = reply.dump();
  }
  // The route is added before this handler returns, so it exists by the time the client learns the
  // ID. The handler keeps its own copy of id, which lets poll() tell an old pairing from the
  // current one.
  service_.route("GET", std::string(owner::kPairingsPath) + "/" + id,
                 [this, id](const httplib::Request& req, httplib::Response& res) { poll(id, req, res); });
  res.status = 200;
  res.set_content(body, "application/json");
}

void OwnerServiceFake::poll(const std::string& pairID, const httplib::Request& req, httplib::Response& res) {
  // The answer is decided on arrival and sent after the delay.
  std::chrono::milliseconds delay;
  {
    std::lock_guard lk(mu_);
    delay = pollDelay_;
    // A fixed poll reply wins over the ID and secret checks, so even a poll with a wrong secret
    // receives it.
    if (pollReply_) {
      res.status = pollReply_->first;
      res.set_content(pollReply_->second, "application/json");
    } else if (pairID != pairID_ || req.get_header_value(owner::kPairSecretHeader) != pollSecret_) {
      res.status = 403;
      res.set_content(R"({"error":"this owner pairing is not known"})", "application/json");
    } else {
      json::Value reply;
      // In both states expiresAt is counted from this poll, so it moves forward with each answer.
      if (approved_) {
        reply = {{"state", "approved"}, {"accessToken", token_}, {"expiresAt", rfc3339FromNow(tokenLifetime)}};
      } else {
        reply = {{"state", "pending"}, {"expiresAt", rfc3339FromNow(pairingLifetime)}};
      }
      res.status = 200;
      res.set_content(reply.dump(), "application/json");
    }
  }
  // mu_ is free during the wait, so the test can approve or read values while a poll hangs. Such
  // an approval shows up in the next poll, not in this one.
  std::this_thread::sleep_for(delay);
}

void OwnerServiceFake::import(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lk(mu_);
  // Before an approval token_ is empty, and the first test keeps a bare "Bearer " header from
  // counting as a match.
  if (token_.empty() || revoked_ || req.get_header_value("Authorization") != "Bearer " + token_) {
    res.status = 401;
    res.set_content(R"({"error":"the companion token is not valid"})", "application/json");
    return;
  }
  if (req.get_header_value("X-Cindervale-Action") != "import-nexus-catalog" ||
      req.get_header_value("Content-Type") != "application/json") {
    res.status = 400;
    res.set_content(R"({"error":"not an import request"})", "application/json");
    return;
  }
  // The body is recorded before a fixed reply is looked at, so imports() also holds bodies that
  // were answered with an error set by setImportReply().
  imports_.push_back(req.body);
  if (importReply_) {
    res.status = importReply_->first;
    res.set_content(importReply_->second, "application/json");
    return;
  }
  res.status = 200;
  res.set_content(R"({"imported":true})", "application/json");
}

std::string OwnerServiceFake::issueArchiveTicket() {
  std::lock_guard lk(mu_);
  // One ticket is valid at a time: issuing another makes uploads with the earlier one fail with
  // 403.
  archiveTicket_ = std::string(owner::kArchiveTicketPrefix) + randomHex(56);
  return archiveTicket_;
}

json::Value OwnerServiceFake::archiveCapability(int64_t project, int64_t file, const std::string& fileName,
                                                int64_t size, std::chrono::seconds expiresIn) {
  // Each call issues a new ticket and so replaces the one from an earlier call. Project 12 and
  // file 34 give the canonicalId "CvNexusMod12f34"; the two IDs are sent as strings, the size as a
  // number.
  return {{"ticket", issueArchiveTicket()},
          {"canonicalId", "CvNexusMod" + std::to_string(project) + "f" + std::to_string(file)},
          {"projectId", std::to_string(project)},
          {"fileId", std::to_string(file)},
          {"fileName", fileName},
          {"sizeBytes", size},
          {"gameVersion", "3.0"},
          {"expiresAt", rfc3339FromNow(expiresIn)},
          {"library", "nexus"}};
}

void OwnerServiceFake::acceptArchiveUploads(const std::string& canonicalID, std::vector<std::string> states) {
  // states needs at least one entry, because each job poll reads the front of its list.
  service_.route(
      "POST", "/api/mods/" + canonicalID + "/browser-relay",
      [this, states](const httplib::Request& req, httplib::Response& res) {
        std::string job;
        {
          std::lock_guard lk(mu_);
          // The upload is recorded before its ticket is checked, so archiveUploads() also lists
          // the refused ones.
          uploads_.push_back(
              {req.body, req.get_header_value("Content-Type"), req.get_header_value("X-Cindervale-Action"),
               req.get_header_value("X-Cindervale-File-Name"), req.get_header_value("X-Cindervale-Archive-Ticket"),
               req.get_param_value("gameVersion"), req.get_header_value("User-Agent"), req.get_header_value("Accept")});
          if (archiveTicket_.empty() || req.get_header_value("X-Cindervale-Archive-Ticket") != archiveTicket_) {
            res.status = 403;
            res.set_content(R"({"error":"this archive ticket is not valid"})", "application/json");
            return;
          }
          job = randomHex(32);
        }
        // Each job gets its own list, so a second upload starts again from the first state. The
        // shared pointer lets the poll handler shorten the list from call to call, even if the
        // handler object is copied.
        auto left = std::make_shared<std::vector<std::string>>(states);
        service_.route("GET", "/api/mods/companion/archive-jobs/" + job,
                       [this, left](const httplib::Request& req, httplib::Response& res) {
                         std::lock_guard lk(mu_);
                         // The ticket of a poll is only recorded; the answer does not depend on
                         // it.
                         pollTickets_.push_back(req.get_header_value("X-Cindervale-Archive-Ticket"));
                         std::string state = left->front();
                         // The last entry is never removed: with two states, the first poll gets
                         // the first one and all later polls get the second.
                         if (left->size() > 1) left->erase(left->begin());
                         json::Value reply = {{"state", state}, {"stage", state}, {"error", ""}};
                         if (state == "rejected") reply["error"] = "the archive holds no ModInfo.xml";
                         res.set_content(reply.dump(), "application/json");
                       });
        res.status = 202;
        res.set_content(json::Value{{"job", {{"id", job}, {"state", "queued"}}}}.dump(), "application/json");
      });
}

std::vector<OwnerServiceFake::ArchiveUpload> OwnerServiceFake::archiveUploads() const {
  std::lock_guard lk(mu_);
  return uploads_;
}

std::vector<std::string> OwnerServiceFake::archivePollTickets() const {
  std::lock_guard lk(mu_);
  return pollTickets_;
}

}  // namespace cv::test
