// The owner endpoints of the fake Cindervale service: pairing (begin and
// poll, approved on the test's word) and the Nexus catalogue import, which
// checks the companion token and records what it received.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.h"

namespace cv::test {

class OwnerServiceFake {
 public:
  explicit OwnerServiceFake(FakeService& service);
  OwnerServiceFake(const OwnerServiceFake&) = delete;
  OwnerServiceFake& operator=(const OwnerServiceFake&) = delete;

  // How the next pairings are issued.
  std::chrono::seconds pairingLifetime{600};
  std::chrono::seconds tokenLifetime{3600};
  // A fixed answer to every begin-pairing request instead of a new pairing.
  void setStartReply(int status, std::string body);
  // A fixed answer to every poll instead of the pairing's state.
  void setPollReply(int status, std::string body);
  void clearPollReply();
  // Polls wait this long before answering.
  void setPollDelay(std::chrono::milliseconds delay);
  // The current pairing answers "approved" with `token` (default: a valid
  // companion token) from the next poll on.
  void approve(std::optional<std::string> token = std::nullopt);

  // The approval page (GET /mods?companionPair=ID) approves the pairing it
  // names when it is the current one, as the owner's click would.
  void approveOnVisit(bool on = true);

  // The current pairing's values (empty before the first start).
  std::string pairID() const;
  std::string pollSecret() const;
  std::string accessToken() const;
  // Every clientNonce received, in order.
  std::vector<std::string> nonces() const;

  // The import answers this instead of its default 200 {"imported":true}.
  void setImportReply(int status, std::string body);
  // The import refuses the current token with 401 from now on.
  void revokeToken();
  // The bodies the import accepted, in order.
  std::vector<std::string> imports() const;

  // ---- Archive hand-off ------------------------------------------------------
  // A new archive ticket (remembered as the valid one) and an import reply
  // that offers the archive of `file` (fileName, sizeBytes) of `project` with
  // it; `expiresIn` from now.
  std::string issueArchiveTicket();
  json::Value archiveCapability(int64_t project, int64_t file, const std::string& fileName, int64_t size,
                                std::chrono::seconds expiresIn = std::chrono::hours(1));
  // The upload of `canonicalID` answers 202 with a new job when it carries
  // the valid ticket (else 403); the job's polls answer `states` in turn, the
  // last one repeated.
  void acceptArchiveUploads(const std::string& canonicalID, std::vector<std::string> states);
  struct ArchiveUpload {
    std::string body;
    std::string contentType, action, fileName, ticket, query, userAgent, accept;
  };
  std::vector<ArchiveUpload> archiveUploads() const;
  // Tickets seen on job polls, in order.
  std::vector<std::string> archivePollTickets() const;

 private:
  void begin(const httplib::Request& req, httplib::Response& res);
  void poll(const std::string& pairID, const httplib::Request& req, httplib::Response& res);
  void import(const httplib::Request& req, httplib::Response& res);
  void approvalPage(const httplib::Request& req, httplib::Response& res);

  FakeService& service_;
  mutable std::mutex mu_;
  std::optional<std::pair<int, std::string>> startReply_, pollReply_, importReply_;
  std::chrono::milliseconds pollDelay_{0};
  std::string pairID_, pollSecret_, token_;
  bool approved_ = false;
  bool revoked_ = false;
  bool approveOnVisit_ = false;
  std::vector<std::string> nonces_, imports_;
  std::string archiveTicket_;
  std::vector<ArchiveUpload> uploads_;
  std::vector<std::string> pollTickets_;
};

// An RFC 3339 time `offset` from now, whole seconds, UTC.
std::string rfc3339FromNow(std::chrono::seconds offset);
// `n` random lower-case hexadecimal digits.
std::string randomHex(size_t n);

}  // namespace cv::test
