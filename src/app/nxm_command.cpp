/*
 * Hands one Nexus link from a short-lived process to a Cindervale Player already running on this
 * machine. The link is checked and encoded once, then the loopback ports are tried in order:
 * existingLauncher() probes a port, and only a port that passes gets the POST. A failed exchange
 * moves on to the next port, while a status other than 200 ends the search with that instance's
 * reason.
 */
#include "app/nxm_command.h"

#include "app/app.h"
#include "core/context.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"
#include "game/process.h"
#include "owner/nxm_handler.h"
#include "owner/pairing.h"
#include "app/serve.h"

namespace cv::app {

namespace {

// The reply body is used only to build the message for a refusal, so a small limit is enough.
constexpr int64_t kReplyLimit = 4096;

struct NXMHandOffRequest {
  std::string url;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("url", &NXMHandOffRequest::url)); }
};

}  // namespace

NXMHandOff defaultNXMHandOff() {
  NXMHandOff o;
  for (int port = kNXMFirstPort; port <= kNXMLastPort; ++port) o.ports.push_back(port);
  o.open = [](std::string_view url) { return openURL(url); };
  return o;
}

Status handOffNXMLink(const std::vector<std::string>& args, const NXMHandOff& options) {
  if (args.size() != 1) return fail("the Nexus handoff did not include exactly one nxm:// link");
  const std::string link(trimSpace(args[0]));
  if (auto st = owner::validateIncomingNXMShape(link); !st) return st;
  const std::string body = json::encode(NXMHandOffRequest{link});

  // The link carries a one-time authorization: it goes to this machine's
  // loopback address only, never through a proxy or a redirect.
  HttpClientOptions clientOptions;
  clientOptions.timeout = options.postTimeout;
  clientOptions.useProxy = false;
  clientOptions.refuseRedirects = "the running Cindervale Player redirected the Nexus link";
  HttpClient client(clientOptions);

  // The probe comes before the POST so that the one-time link is not sent to some other program
  // that happens to listen on a port in the range. The probe has its own timeout, separate from
  // postTimeout.
  for (int port : options.ports) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    if (!existingLauncher(base + "/")) continue;
    HttpRequest req;
    req.method = "POST";
    req.url = base + "/api/nexus/nxm";
    req.headers.set("Content-Type", "application/json");
    req.headers.set("X-Cindervale-Action", "receive-nxm-link");
    req.body = body;
    LimitedBody reply;
    auto res = sendAndRead(
        client, Context::background(), req, [](const HttpResponse&) { return kReplyLimit; }, reply);
    if (!res) continue;
    if (res->status != 200) {
      return fail(owner::serviceProblem(res->status, reply.data,
                                        "the running Cindervale Player could not accept this Nexus link"));
    }
    // The instance has accepted the link by now, so a browser that does not open leaves the
    // hand-off a success.
    if (options.open) (void)options.open(base + "/?view=nexus");
    return {};
  }
  return fail("open Cindervale Player and index the exact Nexus file before clicking Download with Manager");
}

Status nxmCommand(const std::vector<std::string>& args, Io) { return handOffNXMLink(args, defaultNXMHandOff()); }

}  // namespace cv::app
